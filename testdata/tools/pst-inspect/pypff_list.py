# Lists what pypff reads from a PST file in pst-inspect's terms, for the
# comparison test: "F<TAB>path<TAB>items" per folder and
# "M<TAB>path<TAB>subject<TAB>submit time<TAB>attachment names" per item.
import datetime, sys, pypff

def clean(s):
    return (s or "").replace("\r", " ").replace("\n", " ").replace("\t", " ")

def when(m):
    ft = m.get_client_submit_time_as_integer()
    if not ft:
        return "-"
    secs, rem = divmod(ft, 10000000)
    t = datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=secs)
    s = t.strftime("%Y-%m-%d %H:%M:%S")
    return s + (".%09d" % (rem * 100) if rem else "")

def attachment_name(a):
    names = {}
    for r in range(a.number_of_record_sets):
        rs = a.get_record_set(r)
        for i in range(rs.number_of_entries):
            e = rs.get_entry(i)
            if e.entry_type in (0x3707, 0x3704, 0x3001) and e.entry_type not in names:
                try:
                    names[e.entry_type] = e.get_data_as_string()
                except Exception:
                    pass
    for k in (0x3707, 0x3704, 0x3001):
        if k in names:
            return names[k]
    return ""

def walk(folder, path):
    print("F\t%s\t%d" % (clean(path), folder.number_of_sub_messages))
    for j in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(j)
        names = [clean(attachment_name(m.get_attachment(k))) for k in range(m.number_of_attachments)]
        print("M\t%s\t%s\t%s\t%s" % (clean(path), clean(m.subject), when(m), "; ".join(names)))
    for i in range(folder.number_of_sub_folders):
        sf = folder.get_sub_folder(i)
        walk(sf, path + "/" + (sf.name or ""))

if __name__ == "__main__":
    f = pypff.file()
    f.open(sys.argv[1])
    walk(f.root_folder, "ROOT_FOLDER")
