// Font subsetting with qpdf (reading and writing the PDF's objects) and HarfBuzz's subsetter
// (cutting a TrueType program down to a set of glyphs).
//
// What the pages draw is read from their content streams: each text-showing operator's
// string, in the font that `Tf` selected, through the form XObjects that the pages invoke.
// The engine writes Type 0 fonts with Identity-H codes and an Identity CIDToGIDMap, so a
// code is a glyph number of the embedded program. Font programs with the same bytes form one
// group; each group is subset once, to the union of its fonts' glyphs, and every font of the
// group points at that one program. The subset renumbers the glyphs, and a CIDToGIDMap
// stream maps the unchanged codes to the new numbers, so content streams, widths and the
// ToUnicode maps stay as they were.
//
// A program is only subset when every font descriptor that embeds it was reached from a page
// (a font used from somewhere this reader does not look, such as an annotation's appearance,
// keeps its whole program).

#include "docrender/pdf_fonts.h"

#include <hb-subset.h>
#include <hb.h>
#include <sodium.h>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "docrender/pdf_content.h"

namespace vantiro::docrender {

namespace {

// Form XObjects inside form XObjects: deeper nesting than this is not followed (and the
// fonts found below it are then not subset, see `reached`).
constexpr int kMaxFormDepth = 12;

struct HbDeleter {
  void operator()(hb_blob_t* p) const { hb_blob_destroy(p); }
  void operator()(hb_face_t* p) const { hb_face_destroy(p); }
  void operator()(hb_subset_input_t* p) const { hb_subset_input_destroy(p); }
  void operator()(hb_subset_plan_t* p) const { hb_subset_plan_destroy(p); }
};
template <typename T>
using HbPtr = std::unique_ptr<T, HbDeleter>;

// A font of the kind we subset: Type 0, Identity-H, one CIDFontType2 descendant with an
// Identity CIDToGIDMap and an embedded TrueType program.
struct CidFont {
  QPDFObjectHandle descendant;
  QPDFObjectHandle descriptor;
  QPDFObjectHandle program;  // the FontFile2 stream
};

std::optional<CidFont> subsettable(QPDFObjectHandle font) {
  if (!font.isDictionary()) return std::nullopt;
  auto subtype = font.getKey("/Subtype");
  auto encoding = font.getKey("/Encoding");
  auto descendants = font.getKey("/DescendantFonts");
  if (!subtype.isNameAndEquals("/Type0") || !encoding.isNameAndEquals("/Identity-H") || !descendants.isArray() ||
      descendants.getArrayNItems() != 1) {
    return std::nullopt;
  }
  CidFont f;
  f.descendant = descendants.getArrayItem(0);
  if (!f.descendant.isDictionary() || !f.descendant.getKey("/Subtype").isNameAndEquals("/CIDFontType2")) return std::nullopt;
  auto map = f.descendant.getKey("/CIDToGIDMap");
  if (!map.isNull() && !map.isNameAndEquals("/Identity")) return std::nullopt;
  f.descriptor = f.descendant.getKey("/FontDescriptor");
  if (!f.descriptor.isDictionary() || !f.descriptor.isIndirect()) return std::nullopt;
  f.program = f.descriptor.getKey("/FontFile2");
  if (!f.program.isStream() || !f.program.isIndirect()) return std::nullopt;
  return f;
}

// The glyphs drawn, by font dictionary (its object number and generation).
struct Usage {
  std::map<QPDFObjGen, std::set<uint32_t>> glyphs;
  std::map<QPDFObjGen, QPDFObjectHandle> fonts;
};

// A pipeline that appends what flows through it to a string.
class ToString : public Pipeline {
 public:
  explicit ToString(std::string& out) : Pipeline("to string", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t length) override { out_.append(reinterpret_cast<const char*>(data), length); }
  void finish() override {}

 private:
  std::string& out_;
};

// A pipeline that digests what flows through it (BLAKE2b, 32 bytes).
class ToDigest : public Pipeline {
 public:
  ToDigest() : Pipeline("to digest", nullptr) { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES); }
  void write(unsigned char const* data, size_t length) override { crypto_generichash_update(&state_, data, length); }
  void finish() override {}
  std::string digest() {
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash_final(&state_, out, sizeof out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
  }

 private:
  crypto_generichash_state state_;
};

// A stream's data with its filters undone, appended to `out`; false when they cannot be.
bool decoded(QPDFObjectHandle stream, std::string& out) {
  ToString to(out);
  bool attempted = false;
  return stream.pipeStreamData(&to, &attempted, 0, qpdf_dl_generalized, true) && attempted;
}

// Follows the text state through a content stream: the font of each saved graphics state,
// the glyph codes that each text-showing operator draws in it, and the forms it invokes.
class ContentReader : public ContentHandler {
 public:
  ContentReader(Usage& usage, QPDFObjectHandle resources, std::set<QPDFObjGen>& forms, int depth,
                QPDFObjectHandle font)
      : usage_(usage), resources_(std::move(resources)), forms_(forms), depth_(depth) {
    font_.push_back(std::move(font));
  }

  // Reads one content stream (or several, one after the other); false when this reader
  // cannot be sure it saw every glyph drawn.
  bool read(std::string_view content) {
    auto ok = read_content(content, *this);
    return ok.has_value() && !unsure;
  }

  void op(std::string_view op, std::span<const Operand> operands, size_t count) override {
    if (op == "q") {
      font_.push_back(font_.back());
    } else if (op == "Q") {
      if (font_.size() > 1) font_.pop_back();
    } else if (op == "Tf" && count == 2 && operands[0].kind == OperandKind::Name) {
      font_.back() = lookup("/Font", operands[0].text);
    } else if ((op == "Tj" || op == "'") && count == 1) {
      show(operands[0]);
    } else if (op == "\"" && count == 3) {
      show(operands[2]);
    } else if (op == "TJ" && count == 1 && operands[0].kind == OperandKind::Array) {
      for (const auto& text : operands[0].strings) show_bytes(text);
    } else if (op == "Do" && count == 1 && operands[0].kind == OperandKind::Name) {
      form(lookup("/XObject", operands[0].text));
    } else if (op == "gs" && count == 1 && operands[0].kind == OperandKind::Name) {
      // A graphics state may set the font too; this reader does not follow that.
      auto state = lookup("/ExtGState", operands[0].text);
      if (state.isDictionary() && state.hasKey("/Font")) unsure = true;
    }
  }

 private:
  QPDFObjectHandle lookup(const char* category, const std::string& name) {
    if (!resources_.isDictionary()) return QPDFObjectHandle::newNull();
    auto dict = resources_.getKey(category);
    if (!dict.isDictionary()) return QPDFObjectHandle::newNull();
    return dict.getKey("/" + name);
  }

  void show(const Operand& text) {
    if (text.kind == OperandKind::String) show_bytes(text.text);
  }

  void show_bytes(const std::string& bytes) {
    QPDFObjectHandle& f = font_.back();
    if (!f.isDictionary() || !f.isIndirect()) return;
    const QPDFObjGen id = f.getObjGen();
    if (id != last_id_) {
      usage_.fonts.emplace(id, f);
      last_id_ = id;
      last_glyphs_ = &usage_.glyphs[id];
    }
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      last_glyphs_->insert(static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 8 |
                           static_cast<unsigned char>(bytes[i + 1]));
    }
  }

  void form(QPDFObjectHandle xobject) {
    if (!xobject.isStream() || !xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form")) return;
    if (depth_ >= kMaxFormDepth) {
      unsure = true;
      return;
    }
    const QPDFObjGen id = xobject.getObjGen();
    if (forms_.contains(id)) return;  // a form that invokes itself
    forms_.insert(id);
    auto own = xobject.getDict().getKey("/Resources");
    ContentReader inner(usage_, own.isDictionary() ? own : resources_, forms_, depth_ + 1, font_.back());
    std::string content;
    if (!decoded(xobject, content) || !inner.read(content)) unsure = true;
    forms_.erase(id);
  }

  Usage& usage_;
  QPDFObjectHandle resources_;
  std::set<QPDFObjGen>& forms_;
  int depth_;
  std::vector<QPDFObjectHandle> font_;  // the current font, per saved graphics state
  QPDFObjGen last_id_;                  // the font the last text was in, and its glyphs
  std::set<uint32_t>* last_glyphs_ = nullptr;

 public:
  bool unsure = false;
};

// One distinct font program and the fonts that embed it.
struct Group {
  std::shared_ptr<const std::string> program;  // its bytes, decoded
  std::vector<CidFont> fonts;
  std::set<uint32_t> glyphs;      // the union of what they draw
  std::set<QPDFObjGen> descriptors;
};

struct Subset {
  std::string program;
  std::string cid_to_gid;  // two bytes, big-endian, per code from 0 to the largest drawn
};

Result<Subset> subset_program(const Group& group) {
  HbPtr<hb_blob_t> blob(hb_blob_create(group.program->data(), static_cast<unsigned>(group.program->size()),
                                       HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  HbPtr<hb_face_t> face(hb_face_create(blob.get(), 0));
  const unsigned count = hb_face_get_glyph_count(face.get());
  if (count == 0) return fail("An embedded font has no glyphs that could be read.");
  HbPtr<hb_subset_input_t> input(hb_subset_input_create_or_fail());
  if (!input) return fail("The font subsetter could not be set up.");
  hb_set_t* glyphs = hb_subset_input_glyph_set(input.get());
  hb_set_add(glyphs, 0);
  for (uint32_t g : group.glyphs) {
    if (g < count) hb_set_add(glyphs, g);
  }
  // The notdef box stays drawable; layout tables are of no use once the text is laid out.
  hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
  hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (hb_tag_t tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
                       HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'), HB_TAG('M', 'A', 'T', 'H'),
                       HB_TAG('k', 'e', 'r', 'n'), HB_TAG('m', 'o', 'r', 'x'), HB_TAG('m', 'o', 'r', 't'),
                       HB_TAG('D', 'S', 'I', 'G'), HB_TAG('h', 'd', 'm', 'x'), HB_TAG('L', 'T', 'S', 'H'),
                       HB_TAG('V', 'D', 'M', 'X')}) {
    hb_set_add(drop, tag);
  }
  HbPtr<hb_subset_plan_t> plan(hb_subset_plan_create_or_fail(face.get(), input.get()));
  if (!plan) return fail("An embedded font could not be subset.");
  const hb_map_t* old_to_new = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
  HbPtr<hb_face_t> cut(hb_subset_plan_execute_or_fail(plan.get()));
  if (!cut) return fail("An embedded font could not be subset.");
  HbPtr<hb_blob_t> out(hb_face_reference_blob(cut.get()));
  unsigned length = 0;
  const char* data = hb_blob_get_data(out.get(), &length);
  if (data == nullptr || length == 0) return fail("An embedded font could not be subset.");

  Subset s;
  s.program.assign(data, length);
  const uint32_t largest = group.glyphs.empty() ? 0 : *group.glyphs.rbegin();
  s.cid_to_gid.assign(2 * (static_cast<size_t>(largest) + 1), '\0');
  for (uint32_t code : group.glyphs) {
    const hb_codepoint_t now = hb_map_get(old_to_new, code);
    if (now == HB_MAP_VALUE_INVALID) continue;  // not in the program: drawn as notdef, as before
    s.cid_to_gid[2 * code] = static_cast<char>(now >> 8);
    s.cid_to_gid[2 * code + 1] = static_cast<char>(now & 0xff);
  }
  return s;
}

// Decoded font programs of recent documents, by the digest of their stream as stored. The
// engine embeds the same few system faces in every document, and undoing their compression
// is most of what a subset would otherwise cost.
class ProgramCache {
 public:
  std::shared_ptr<const std::string> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return nullptr;
  }

  void add(const std::string& key, std::shared_ptr<const std::string> program) {
    if (program->size() > kBytes / 4) return;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == key) return;
    }
    bytes_ += program->size();
    entries_.emplace_front(key, std::move(program));
    while (entries_.size() > kEntries || bytes_ > kBytes) {
      bytes_ -= entries_.back().second->size();
      entries_.pop_back();
    }
  }

 private:
  static constexpr size_t kEntries = 16;
  static constexpr size_t kBytes = size_t{48} << 20;
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;  // most recent first
  size_t bytes_ = 0;
};

ProgramCache& program_cache() {
  static ProgramCache cache;
  return cache;
}

// What tells one stored font program from another: the digest of its bytes as stored and
// the filters that undo them.
std::optional<std::string> program_key(QPDFObjectHandle stream) {
  ToDigest digest;
  bool attempted = false;
  if (!stream.pipeStreamData(&digest, &attempted, 0, qpdf_dl_none, true)) return std::nullopt;
  auto dict = stream.getDict();
  return digest.digest() + dict.getKey("/Filter").unparseResolved() + " " + dict.getKey("/DecodeParms").unparseResolved();
}

// The program's bytes, from the cache or decoded now.
std::shared_ptr<const std::string> program_bytes(const std::string& key, QPDFObjectHandle stream) {
  if (auto known = program_cache().find(key)) return known;
  auto bytes = std::make_shared<std::string>();
  auto length = stream.getDict().getKey("/Length1");
  if (length.isInteger() && length.getIntValue() > 0 && length.getIntValue() < (32 << 20)) {
    bytes->reserve(static_cast<size_t>(length.getIntValue()));
  }
  if (!decoded(stream, *bytes)) return nullptr;
  std::shared_ptr<const std::string> done = std::move(bytes);
  program_cache().add(key, done);
  return done;
}

// The page's content streams one after the other (a page may split its description between
// several, at token boundaries).
bool page_content(QPDFObjectHandle page, std::string& out) {
  auto contents = page.getKey("/Contents");
  if (contents.isNull()) return true;
  if (contents.isStream()) return decoded(contents, out);
  if (!contents.isArray()) return false;
  for (auto& part : contents.aitems()) {
    if (!part.isStream() || !decoded(part, out)) return false;
    out.push_back('\n');
  }
  return true;
}

// What the pages draw, read from their content streams. `unsure`: some of it went where the
// reader does not follow, so no font can be known to be drawn only where it looked.
struct PageUsage {
  Usage usage;
  bool unsure = false;
};

Result<PageUsage> read_pages(QPDF& q) {
  PageUsage out;
  std::string content;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    std::set<QPDFObjGen> forms;
    ContentReader reader(out.usage, page.getAttribute("/Resources", false), forms, 0, QPDFObjectHandle::newNull());
    content.clear();
    if (!page_content(page.getObjectHandle(), content)) return fail("A page's description could not be read.");
    auto read = read_content(content, reader);
    if (!read) return fail(read.error());
    out.unsure = out.unsure || reader.unsure;
  }
  return out;
}

// The fonts of our kind that the pages draw with, grouped by program: the groups by the key of
// their program, and the key of each program stream.
struct Groups {
  std::map<std::string, Group> by_key;
  std::map<QPDFObjGen, std::string> key_of_program;
};

Result<Groups> group_by_program(Usage& usage) {
  Groups out;
  for (auto& [id, font] : usage.fonts) {
    auto f = subsettable(font);
    if (!f) continue;
    const QPDFObjGen program_id = f->program.getObjGen();
    auto known = out.key_of_program.find(program_id);
    if (known == out.key_of_program.end()) {
      auto key = program_key(f->program);
      if (!key) return fail("An embedded font could not be read.");
      known = out.key_of_program.emplace(program_id, *key).first;
      Group& g = out.by_key[*key];
      if (!g.program) {
        g.program = program_bytes(*key, f->program);
        if (!g.program) return fail("An embedded font could not be read.");
      }
    }
    Group& g = out.by_key[known->second];
    const auto& drawn = usage.glyphs[id];
    g.glyphs.insert(drawn.begin(), drawn.end());
    g.descriptors.insert(f->descriptor.getObjGen());
    g.fonts.push_back(std::move(*f));
  }
  return out;
}

// Every descriptor that embeds one of the grouped programs must have been reached from a page:
// a group with one that was not is dropped (its program stays whole). Answers how many font
// programs the document embeds in all.
size_t drop_unreached(QPDF& q, Groups& groups, bool unsure) {
  size_t embedded = 0;
  std::set<std::string> unsafe;
  for (auto& obj : q.getAllObjects()) {
    if (!obj.isDictionary() || !obj.getKey("/Type").isNameAndEquals("/FontDescriptor")) continue;
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
      auto program = obj.getKey(key);
      if (!program.isStream()) continue;
      ++embedded;
      auto known = groups.key_of_program.find(program.getObjGen());
      if (known == groups.key_of_program.end()) continue;
      if (unsure || !groups.by_key[known->second].descriptors.contains(obj.getObjGen())) unsafe.insert(known->second);
    }
  }
  for (const auto& bytes : unsafe) groups.by_key.erase(bytes);
  return embedded;
}

// Each group's program subset once; every font of the group points at the new program and
// at the map from its codes to the new glyph numbers. Answers how many descriptors now do.
Result<size_t> replace_programs(QPDF& q, std::map<std::string, Group>& groups) {
  size_t descriptors_done = 0;
  for (auto& [bytes, group] : groups) {
    auto cut = subset_program(group);
    if (!cut) return fail(cut.error());
    auto program = q.newStream(cut->program);
    program.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(cut->program.size())));
    auto map = q.newStream(cut->cid_to_gid);
    for (auto& f : group.fonts) {
      f.descriptor.replaceKey("/FontFile2", program);
      // A CIDSet lists the codes that the program holds; it would now be wrong in its kind.
      f.descriptor.removeKey("/CIDSet");
      f.descendant.replaceKey("/CIDToGIDMap", map);
    }
    descriptors_done += group.descriptors.size();
  }
  return descriptors_done;
}

std::vector<uint8_t> written(QPDF& q) {
  QPDFWriter writer(q);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.setDeterministicID(true);
  writer.write();
  auto out = writer.getBufferSharedPointer();
  return std::vector<uint8_t>(out->getBuffer(), out->getBuffer() + out->getSize());
}

Result<SubsetReport> subset(std::span<const uint8_t> pdf) {
  static const bool digests = sodium_init() >= 0;
  if (!digests) return fail("The document's fonts could not be compared.");
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("document", reinterpret_cast<const char*>(pdf.data()), pdf.size());

  auto pages = read_pages(q);
  if (!pages) return fail(pages.error());
  auto groups = group_by_program(pages->usage);
  if (!groups) return fail(groups.error());
  const size_t embedded = drop_unreached(q, *groups, pages->unsure);

  SubsetReport report;
  if (groups->by_key.empty()) {  // nothing of our kind drawn (no text, images only, other fonts)
    report.fonts_left = embedded;
    report.pdf.assign(pdf.begin(), pdf.end());
    return report;
  }
  auto descriptors_done = replace_programs(q, groups->by_key);
  if (!descriptors_done) return fail(descriptors_done.error());
  report.font_programs = groups->by_key.size();
  report.fonts_left = embedded - *descriptors_done;
  report.pdf = written(q);
  return report;
}

}  // namespace

Result<SubsetReport> subset_pdf_fonts(std::span<const uint8_t> pdf) {
  try {
    return subset(pdf);
  } catch (const std::exception& e) {
    return fail(std::string("The document's fonts could not be subset: ") + e.what());
  } catch (...) {
    return fail("The document's fonts could not be subset.");
  }
}

}  // namespace vantiro::docrender
