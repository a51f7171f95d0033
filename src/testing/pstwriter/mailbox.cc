/*
 * Collects a folder tree with its messages and turns it into a complete PST through the context
 * writers. AddMessage writes a message at once, from the inside out, and keeps its NID and a
 * summary row in the folder. Folder nodes and tables depend on final counts and children, so they
 * wait for Finish, which is called once, after all additions. Each table or attachment gets its
 * own NodeContext, whose subnodes are written after its contents. SampleMailbox drives all this to
 * build a fixed test file from a SampleContent.
 */
#include "testing/pstwriter/mailbox.h"

#include <algorithm>

namespace qcm::testing::pstwriter {
namespace {

// Returns the first match or null. The pointer goes into `props`, so changing that vector can
// invalidate it.
const Prop* Find(const std::vector<Prop>& props, uint16_t id) {
  for (const Prop& p : props) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

MailboxWriter::MailboxWriter(Options o) : w_(o) {
  // The root is its own parent, and being in folder_order_ it is written even when no folder is
  // added.
  folders_[kRoot] = Folder{kRoot, "", {}, {}, {}};
  folder_order_.push_back(kRoot);
}

uint32_t MailboxWriter::AddFolder(uint32_t parent, const std::string& name) {
  // The first folder gets 0x401 << 5 | 2 = 0x8022. `parent` must be kRoot or an NID returned
  // earlier, since Finish writes just the folders in folder_order_.
  uint32_t nid = (next_folder_++ << 5) | 2;
  folders_[nid] = Folder{parent, name, {}, {}, {}};
  folders_[parent].children.push_back(nid);
  folder_order_.push_back(nid);
  return nid;
}

void MailboxWriter::AddHierarchyRow(uint32_t parent, uint32_t child) {
  // The child keeps its first parent and its single place in folder_order_, so its nodes are
  // written once although several rows name it.
  folders_[parent].children.push_back(child);
}

void MailboxWriter::AddContentsRow(uint32_t folder, uint32_t nid) {
  folders_[folder].messages.push_back(nid);
  // The row has its id alone, so the other columns read as absent. The item still counts in the
  // folder's 0x3602.
  folders_[folder].summaries[nid] = {Int32(0x67F2, nid)};
}

uint32_t MailboxWriter::AddMessage(uint32_t folder, const MessageSpec& m) {
  uint32_t nid = (next_message_++ << 5) | 4;
  NodeContext node{&w_, {}, 0x100};
  std::vector<Prop> props = m.props;
  uint32_t flags = 0;
  // The caller's flags are read and their property removed, so that one merged 0x0E07 is written.
  // Given 0x01 and an attachment, the message gets 0x11.
  if (const Prop* f = Find(props, 0x0E07)) {
    for (size_t i = 0; i < 4 && i < f->value.size(); ++i) flags |= static_cast<uint8_t>(f->value[i]) << (8 * i);
    props.erase(std::remove_if(props.begin(), props.end(), [](const Prop& p) { return p.id == 0x0E07; }),
                props.end());
  }
  if (!m.attachments.empty()) flags |= 0x10;
  props.push_back(Int32(0x0E07, flags));

  if (!m.recipients.empty()) {
    // A context of its own makes the table's large values and row matrix subnodes of the table
    // instead of the message.
    NodeContext table{&w_, {}, 0x100};
    std::vector<Column> cols = {{0x0C15, kPtInt32, 4},
                                {0x3001, w_.unicode() ? kPtUnicode : kPtString8, 4},
                                {0x3002, w_.unicode() ? kPtUnicode : kPtString8, 4},
                                {0x3003, w_.unicode() ? kPtUnicode : kPtString8, 4},
                                {0x39FE, w_.unicode() ? kPtUnicode : kPtString8, 4},
                                {0x5FF6, w_.unicode() ? kPtUnicode : kPtString8, 4}};
    std::vector<std::vector<Prop>> rows;
    for (size_t i = 0; i < m.recipients.size(); ++i) {
      rows.push_back(m.recipients[i]);
      rows.back().push_back(Int32(0x67F2, static_cast<uint32_t>(i)));
    }
    uint64_t bid = WriteTableContext(table, cols, rows, m.recipient_table);
    node.subnodes.push_back({0x692, bid, w_.AddSubnodeTree(table.subnodes)});
  }
  if (!m.attachments.empty()) {
    std::vector<std::vector<Prop>> rows;
    for (size_t i = 0; i < m.attachments.size(); ++i) {
      const AttachmentSpec& a = m.attachments[i];
      // The first attachment is 0x8005, the second 0x8025. The same NID is the row id in the
      // attachment table, which is how a row leads to its subnode.
      uint32_t anid = (static_cast<uint32_t>(0x400 + i) << 5) | 5;
      NodeContext att{&w_, {}, 0x100};
      std::vector<Prop> ap = a.props;
      // Goes into both the attachment and its table row. For shared data it is data_size as given,
      // not compared with the tree.
      const uint32_t size =
          a.data_bid != 0 ? a.data_size : static_cast<uint32_t>(a.data.size());
      if (a.data_bid != 0) {
        // Uses the counter AddValueSubnode uses, so other large values of this attachment get
        // different NIDs.
        const uint32_t value_nid = (att.next_index++ << 5) | 0x1F;
        att.subnodes.push_back({value_nid, a.data_bid, 0});
        att.preset_values[0x3701] = value_nid;
        // Needed only so that a 0x3701 record is written; WritePropertyContext takes the preset
        // NID for it and does not store these zeros.
        ap.push_back(Binary(0x3701, std::string(kMaxHeapAllocation + 1, '\0')));
      } else {
        ap.push_back(Binary(0x3701, a.data));
      }
      ap.push_back(Int32(0x3705, 1));
      ap.push_back(Int32(0x0E20, size));
      uint64_t bid = WritePropertyContext(att, ap);
      node.subnodes.push_back({anid, bid, w_.AddSubnodeTree(att.subnodes)});
      std::vector<Prop> row = {Int32(0x67F2, anid), Int32(0x0E20, size),
                               Int32(0x3705, 1)};
      if (const Prop* n = Find(a.props, 0x3704)) row.push_back(*n);
      rows.push_back(row);
    }
    NodeContext table{&w_, {}, 0x100};
    std::vector<Column> cols = {{0x0E20, kPtInt32, 4},
                                {0x3704, w_.unicode() ? kPtUnicode : kPtString8, 4},
                                {0x3705, kPtInt32, 4}};
    uint64_t bid = WriteTableContext(table, cols, rows);
    node.subnodes.push_back({0x671, bid, w_.AddSubnodeTree(table.subnodes)});
  }
  // Runs before the message's subnode tree is written, because large properties add to
  // node.subnodes, which already holds the tables and attachments.
  uint64_t data = WritePropertyContext(node, props);
  w_.AddNode(nid, data, w_.AddSubnodeTree(node.subnodes), folder);

  // Taken now because the spec is not kept. The flags are the merged ones, and a property the
  // message lacks leaves its cell absent.
  std::vector<Prop> summary = {Int32(0x67F2, nid), Int32(0x0E07, flags)};
  for (uint16_t id : {uint16_t{0x0037}, uint16_t{0x001A}, uint16_t{0x0039}}) {
    if (const Prop* p = Find(m.props, id)) summary.push_back(*p);
  }
  folders_[folder].messages.push_back(nid);
  folders_[folder].summaries[nid] = summary;
  return nid;
}

std::string MailboxWriter::Finish(const std::string& store_name) {
  const uint16_t str = w_.unicode() ? kPtUnicode : kPtString8;
  // Message store.
  {
    NodeContext node{&w_, {}, 0x100};
    std::string record_key(16, '\x5A');
    // The first child of the root is named as the store's top folder, so the order of AddFolder
    // calls matters. The entry id is 4 zero bytes, the 16-byte record key and this NID, 24 bytes
    // in all.
    uint32_t top = folders_[kRoot].children.empty() ? kRoot : folders_[kRoot].children[0];
    std::string entry_id(4, '\0');
    entry_id += record_key;
    entry_id += Le32(top);
    std::vector<Prop> props = {Text(w_, 0x3001, store_name),
                               Binary(0x0FF9, record_key),
                               Binary(0x35E0, entry_id)};
    // These are added to the properties above and do not replace one with the same id.
    props.insert(props.end(), store_props_.begin(), store_props_.end());
    uint64_t bid = WritePropertyContext(node, props);
    w_.AddNode(0x21, bid, w_.AddSubnodeTree(node.subnodes), 0);
  }
  // Name-to-id map: numeric name 0x8083 of PSETID_Address as 0x8000 and
  // the string name "x-test" as 0x8001.
  {
    NodeContext node{&w_, {}, 0x100};
    // The length is passed because the bytes include zeros, where a plain C string would end.
    const std::string address_set("\x04\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
    // An entry is 8 bytes: the number or string offset, the set index shifted left with bit 0
    // marking a string name, and the index added to 0x8000. Set index 3 is the first set in
    // address_set.
    std::string entries = Le32(0x8083) + Le16(3 << 1) + Le16(0);
    entries += Le32(0) + Le16(2 << 1 | 1) + Le16(1);
    std::string name = Utf16("x-test");
    // Strings are UTF-16LE in both file formats, after a length in bytes: 12 for this name.
    std::string strings = Le32(static_cast<uint32_t>(name.size())) + name;
    uint64_t bid = WritePropertyContext(
        node, {Int32(0x0001, 251), Binary(0x0002, address_set), Binary(0x0003, entries),
               Binary(0x0004, strings)});
    w_.AddNode(0x61, bid, 0, 0);
  }
  // The column type and name_prop must switch together, since the table takes the type from the
  // column and the bytes from the property.
  const uint16_t name_type = eight_bit_names_ ? kPtString8 : str;
  auto name_prop = [&](const std::string& name) {
    return eight_bit_names_ ? String8(0x3001, name) : Text(w_, 0x3001, name);
  };
  // A flag set by SetSubfolderFlag wins over the real children. The folder's own property and its
  // row in the parent both use this, so they agree.
  auto has_sub = [&](uint32_t nid) {
    auto it = subfolder_flag_.find(nid);
    return it != subfolder_flag_.end() ? it->second
                                       : !folders_[nid].children.empty();
  };
  const std::vector<Column> hierarchy_cols = {{0x3001, name_type, 4},
                                              {0x3602, kPtInt32, 4},
                                              {0x3603, kPtInt32, 4},
                                              {0x360A, kPtBool, 1}};
  const std::vector<Column> contents_cols = {
      {0x0037, str, 4}, {0x001A, str, 4}, {0x0E07, kPtInt32, 4}, {0x0039, kPtTime, 8}};
  for (uint32_t nid : folder_order_) {
    // References into the map stay valid even if the lookups below insert an entry.
    const Folder& f = folders_[nid];
    NodeContext node{&w_, {}, 0x100};
    uint64_t bid = WritePropertyContext(
        node, {name_prop(f.name),
               Int32(0x3602, static_cast<uint32_t>(f.messages.size())),
               Int32(0x3603, 0), Bool(0x360A, has_sub(nid))});
    w_.AddNode(nid, bid, w_.AddSubnodeTree(node.subnodes), f.parent);

    std::vector<std::vector<Prop>> hrows;
    for (uint32_t c : f.children) {
      const Folder& cf = folders_[c];
      hrows.push_back({Int32(0x67F2, c), name_prop(cf.name),
                       Int32(0x3602, static_cast<uint32_t>(cf.messages.size())),
                       Int32(0x3603, 0), Bool(0x360A, has_sub(c))});
    }
    NodeContext h{&w_, {}, 0x100};
    uint64_t hb = WriteTableContext(h, hierarchy_cols, hrows);
    // The folder's tables share its index and differ in the low 5 bits: folder 0x8022 has 0x802D,
    // 0x802E and 0x802F.
    w_.AddNode((nid & ~0x1Fu) | 13, hb, w_.AddSubnodeTree(h.subnodes), nid);

    std::vector<std::vector<Prop>> crows;
    // at() finds a row for each message because AddMessage and AddContentsRow fill both members.
    // If an NID is listed twice in a folder, both rows show the later summary.
    for (uint32_t m : f.messages) crows.push_back(f.summaries.at(m));
    NodeContext c{&w_, {}, 0x100};
    uint64_t cb = WriteTableContext(c, contents_cols, crows);
    w_.AddNode((nid & ~0x1Fu) | 14, cb, w_.AddSubnodeTree(c.subnodes), nid);

    NodeContext a{&w_, {}, 0x100};
    // With no rows there is no matrix and no large value, so the node needs no subnode tree.
    uint64_t ab = WriteTableContext(a, contents_cols, {});
    w_.AddNode((nid & ~0x1Fu) | 15, ab, 0, nid);
  }
  return w_.Finish();
}

}  // namespace qcm::testing::pstwriter

namespace qcm::testing::pstwriter {

SampleContent::SampleContent() {
  for (int i = 0; body.size() < 30000; ++i) body += "Line " + std::to_string(i) + " of the body.\r\n";
  body.resize(30000);
  large_data.resize(20000);
  // The pattern repeats every 251 bytes (7, 138, 18, ...), out of step with 1000-byte blocks, so
  // swapped blocks would show in a comparison.
  for (size_t i = 0; i < large_data.size(); ++i) large_data[i] = static_cast<char>((i * 131 + 7) % 251);
}

Options SampleOptions(Format format, uint8_t crypt) {
  Options o;
  o.format = format;
  o.crypt = crypt;
  o.max_page_entries = 4;
  o.max_subnode_entries = 2;
  o.data_block_size = 1000;
  // At 1000 bytes a block the 20,000-byte attachment takes 20 blocks, more than one 8-entry XBLOCK
  // can list.
  o.xblock_entries = 8;
  return o;
}

std::string SampleMailbox(const Options& o, const SampleContent& c) {
  MailboxWriter mb(o);
  PstWriter& w = mb.pst();
  uint32_t top = mb.AddFolder(MailboxWriter::kRoot, "Top of Personal Folders");
  if (!c.owner.empty()) {
    // The inner call runs first and makes the owner folder. The store still names the outer folder
    // as its top, since that is the root's first child.
    top = mb.AddFolder(mb.AddFolder(top, c.owner), "Top of Information Store");
  }
  uint32_t inbox = mb.AddFolder(top, "Inbox");
  uint32_t sent = mb.AddFolder(top, "Sent Items");
  int written = 0;
  // Takes the spec by value, so the added id stays out of the caller's copy. With 40 fillers the
  // inbox items are 0 to 40 and the sent one is 41.
  auto add = [&](uint32_t folder, MessageSpec m) {
    if (c.message_ids) {
      m.props.push_back(
          Text(w, 0x1035,
               "<sample-" + std::to_string(written) + "@pst-writer.example>"));
    }
    ++written;
    mb.AddMessage(folder, m);
  };
  MessageSpec m;
  m.props = {Text(w, 0x001A, "IPM.Note"), Text(w, 0x0037, c.subject),
             Time(0x0039, 130000000000000000), Text(w, 0x1000, c.body),
             Text(w, 0x0C1F, "alice@example.com"), Int32(0x3FFD, 1252)};
  m.recipients = {{Int32(0x0C15, 1), Text(w, 0x3001, "Bob"), Text(w, 0x3002, "SMTP"),
                   Text(w, 0x3003, "bob@example.com")},
                  {Int32(0x0C15, 2), Text(w, 0x3001, "Carol"), Text(w, 0x3002, "SMTP"),
                   Text(w, 0x3003, "carol@example.com")}};
  // data_bid stays 0, so `data` is used. The default small data fits a heap allocation; the large
  // one exceeds kMaxHeapAllocation and becomes a subnode.
  m.attachments = {{{Text(w, 0x3704, c.small_name), Text(w, 0x3707, c.small_name)}, c.small_data},
                   {{Text(w, 0x3704, c.large_name), Text(w, 0x3707, c.large_name)}, c.large_data}};
  add(inbox, m);
  for (int i = 0; i < c.filler_messages; ++i) {
    MessageSpec f;
    f.props = {Text(w, 0x001A, "IPM.Note"), Text(w, 0x0037, "Filler " + std::to_string(i)),
               Time(0x0039, 130000000000000000 + i * 10000000LL)};
    add(inbox, f);
  }
  MessageSpec s;
  s.props = {Text(w, 0x001A, "IPM.Note"), Text(w, 0x0037, "Sent one"),
             Time(0x0039, 130000000000000000)};
  add(sent, s);
  return mb.Finish("Sample store");
}

}  // namespace qcm::testing::pstwriter
