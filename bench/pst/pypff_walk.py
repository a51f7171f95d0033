# Times, inside one interpreter, pypff walking a PST file the way bench_pst's
# listing walks it: every folder, every item's subject and submit time, and
# every attachment's name. Start-up and the import are not timed. Prints the
# best of RUNS walks in seconds and the number of items seen.
#
# Usage: python3 pypff_walk.py FILE [RUNS]
import os, sys, time, pypff

# The attachment name as the comparison lister reads it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "testdata", "tools", "pst-inspect"))
from pypff_list import attachment_name

def walk(folder, seen):
    n = 0
    for j in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(j)
        seen.append((m.subject, m.get_client_submit_time_as_integer(),
                     [attachment_name(m.get_attachment(k)) for k in range(m.number_of_attachments)]))
        n += 1
    for i in range(folder.number_of_sub_folders):
        n += walk(folder.get_sub_folder(i), seen)
    return n

def main():
    path, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    best, items = None, 0
    for _ in range(runs):
        start = time.perf_counter()
        f = pypff.file()
        f.open(path)
        seen = []
        items = walk(f.root_folder, seen)
        f.close()
        t = time.perf_counter() - start
        best = t if best is None else min(best, t)
    print("%.6f %d" % (best, items))

main()
