# Lists what pypff reads from a PST file: folders with their item counts,
# and per item its subject, submit time, body length and SHA-256 prefix and
# its attachments (size and SHA-256 prefix). Used by the test PST writer's
# cross-check.
import sys, hashlib, pypff
f = pypff.file(); f.open(sys.argv[1])
def walk(folder, path):
    for i in range(folder.number_of_sub_folders):
        sf = folder.get_sub_folder(i)
        p = path + "/" + (sf.name or "")
        print("F", p, sf.number_of_sub_messages)
        for j in range(sf.number_of_sub_messages):
            m = sf.get_sub_message(j)
            body = m.plain_text_body or b""
            line = ["M", p, m.subject or "", str(m.get_client_submit_time_as_integer()), str(len(body)), hashlib.sha256(body).hexdigest()[:16]]
            for k in range(m.number_of_attachments):
                a = m.get_attachment(k)
                data = a.read_buffer(a.size) if a.size else b""
                line.append("A:%d:%s" % (a.size, hashlib.sha256(data).hexdigest()[:16]))
            print(" ".join(line))
        walk(sf, p)
walk(f.root_folder, "")
