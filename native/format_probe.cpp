#include "native/format_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "native/unique_fd.hpp"

namespace ostrel::native {

namespace {

// ---- random access to the bytes ---------------------------------------------------------------------------

// Bytes of a file or of memory, read through a small window so that walking a structure costs few reads.
// Every access outside the bytes fails softly: get() returns false. The bytes handed out are counted, and
// the count asks the options' check_interrupt every check_every bytes.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> memory, const ProbeOptions* options = nullptr)
      : memory_(memory), size_(memory.size()), options_(options) {
    start();
  }
  Bytes(int fd, std::uint64_t size, const ProbeOptions* options = nullptr)
      : fd_(fd), size_(size), options_(options) {
    start();
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() {
    if (options_ && options_->bytes_read) *options_->bytes_read = read_;
  }

  std::uint64_t size() const { return size_; }

  // Copies n bytes at offset into out; false when they are not all there.
  bool get(std::uint64_t offset, void* out, std::size_t n) {
    if (offset > size_ || n > size_ - offset) return false;
    count(n);
    if (fd_ < 0) {
      std::memcpy(out, memory_.data() + offset, n);
      return true;
    }
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      if (offset < window_at_ || offset >= window_at_ + window_.size()) {
        if (!fill(offset)) return false;
      }
      const std::size_t k = std::min<std::uint64_t>(n, window_at_ + window_.size() - offset);
      std::memcpy(dst, window_.data() + (offset - window_at_), k);
      dst += k;
      offset += k;
      n -= k;
    }
    return true;
  }

  bool byte(std::uint64_t offset, std::uint8_t& out) { return get(offset, &out, 1); }

  template <class T>
  bool little(std::uint64_t offset, T& out) {  // little-endian unsigned integer of sizeof(T) bytes
    std::array<std::uint8_t, sizeof(T)> raw;
    if (!get(offset, raw.data(), raw.size())) return false;
    out = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) out = static_cast<T>((out << 8) | raw[i]);
    return true;
  }

  // An unsigned little-endian integer of `width` bytes (1, 2, 4 or 8).
  bool sized(std::uint64_t offset, std::size_t width, std::uint64_t& out) {
    std::array<std::uint8_t, 8> raw{};
    if (width > 8 || !get(offset, raw.data(), width)) return false;
    out = 0;
    for (std::size_t i = width; i-- > 0;) out = (out << 8) | raw[i];
    return true;
  }

  // The bytes from `offset` on, before `end` and at most kPiece of them, in place (in the memory, or in the
  // window, read anew when `offset` lies outside it): empty at `end`, at the end of the bytes or when a
  // read fails. Counted as read, the way a walk that passes them reads them.
  std::span<const std::uint8_t> piece(std::uint64_t offset, std::uint64_t end) {
    end = std::min(end, size_);
    if (offset >= end) return {};
    std::span<const std::uint8_t> in_place;
    if (fd_ < 0) {
      in_place = memory_.subspan(static_cast<std::size_t>(offset));
    } else {
      if ((offset < window_at_ || offset >= window_at_ + window_.size()) && !fill(offset)) return {};
      in_place =
          std::span<const std::uint8_t>(window_).subspan(static_cast<std::size_t>(offset - window_at_));
    }
    in_place = in_place.first(
        static_cast<std::size_t>(std::min<std::uint64_t>({in_place.size(), kPiece, end - offset})));
    count(in_place.size());
    return in_place;
  }

 private:
  static constexpr std::size_t kWindow = 64 << 10;
  static constexpr std::uint64_t kPiece = 64 << 10;

  // The window starts a little before `offset`, so that a walk backwards also reads few times.
  bool fill(std::uint64_t wanted) {
    const std::uint64_t offset = wanted > kWindow / 4 ? wanted - kWindow / 4 : 0;
    window_.resize(kWindow);
    std::size_t got = 0;
    while (got < kWindow) {
      const ssize_t r = ::pread(fd_, window_.data() + got, kWindow - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    window_.resize(got);
    window_at_ = offset;
    return wanted < window_at_ + got;
  }

  void start() { next_check_ = options_ && options_->check_interrupt ? options_->check_every : UINT64_MAX; }

  void count(std::uint64_t n) {
    read_ += n;
    if (read_ < next_check_) return;
    next_check_ = read_ + std::max<std::uint64_t>(options_->check_every, 1);
    options_->check_interrupt();
  }

  std::span<const std::uint8_t> memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_at_ = 0;
  const ProbeOptions* options_ = nullptr;
  std::uint64_t read_ = 0, next_check_ = UINT64_MAX;
};

// ---- protobuf wire format ---------------------------------------------------------------------------------

struct Field {
  std::uint32_t number = 0;
  std::uint8_t wire = 0;                 // 0 varint, 1 fixed64, 2 length-delimited, 3 group, 5 fixed32
  std::uint64_t value = 0;               // varint value
  std::uint64_t offset = 0, length = 0;  // payload of a length-delimited field, the fields of a group
};

// Groups nested deeper than this are taken as malformed (protobuf's parser stops at a nesting of 100 by
// default too, messages and groups counted together).
constexpr int kDeepestGroup = 100;

// The fields of one message in [begin, end), read as protobuf reads them. next() returns false at the end and
// on malformed bytes; ok() tells which, and failure() what is wrong there. A tag is a varint of at most five
// bytes whose low 32 bits count (a field number of 0 is malformed); a varint value has at most ten bytes. A
// message of more than `most_fields` fields (those inside its groups counted) counts as malformed. A group
// (wire type 3, up to the end-group tag of its number) is one field, whatever it holds, as protobuf skips one
// of an unknown number; an end-group tag without its start is malformed.
class Message {
 public:
  Message(Bytes& bytes, std::uint64_t begin, std::uint64_t end,
          std::uint64_t most_fields = kMostMessageFields)
      : bytes_(bytes), at_(begin), end_(end), most_fields_(most_fields) {}

  bool next(Field& f) {
    if (at_ == end_ || failure_) return false;
    field_at_ = at_;
    if (!tag(f.number, f.wire)) return false;
    switch (f.wire) {
      case 0:
        return varint(f.value) || fail(kPastTheEnd);
      case 1:
        return skip(8);
      case 5:
        return skip(4);
      case 2:
        return delimited(f);
      case 3:
        return group(f);
      case 4:
        return fail("is an end-group tag outside any group");
      default:
        return fail("has a wire type that does not exist");
    }
  }

  bool ok() const { return failure_ == nullptr; }

  // For a message that is not ok(): what is wrong with the field that starts at failed_at().
  const char* failure() const { return failure_; }
  std::uint64_t failed_at() const { return field_at_; }

 private:
  static constexpr const char* kPastTheEnd = "runs past the end of its message";

  bool fail(const char* why) {
    failure_ = why;
    return false;
  }
  bool skip(std::uint64_t n) {
    if (n > end_ - at_) return fail(kPastTheEnd);
    at_ += n;
    return true;
  }
  bool delimited(Field& f) {
    std::uint64_t n;
    if (!varint(n)) return fail(kPastTheEnd);
    f.offset = at_;
    f.length = n;
    return skip(n);
  }
  // Protobuf reads a tag as a varint of at most five bytes and keeps its low 32 bits.
  bool tag(std::uint32_t& number, std::uint8_t& wire) {
    if (++tags_ > most_fields_) return fail("is past the most fields a message is read for");
    std::uint32_t key = 0;
    for (int i = 0; i < 5; ++i) {
      std::uint8_t b;
      if (at_ >= end_ || !bytes_.byte(at_, b)) return fail(kPastTheEnd);
      ++at_;
      key |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) != 0) continue;
      number = key >> 3;
      wire = static_cast<std::uint8_t>(key & 7);
      return number != 0 || fail("has the field number 0");
    }
    return fail("has a tag longer than five bytes");
  }
  // The fields of the group whose start tag `f` holds, up to its end-group tag: skipped, nested groups
  // included.
  bool group(Field& f) {
    std::array<std::uint32_t, kDeepestGroup> open;
    int depth = 0;
    open[depth++] = f.number;
    f.offset = at_;
    while (depth > 0) {
      const std::uint64_t at = at_;
      std::uint32_t number;
      std::uint8_t wire;
      if (at_ == end_) return fail("is a group that its message ends in");
      if (!tag(number, wire) || !group_member(wire)) return false;
      if (wire == 3 && depth == kDeepestGroup) return fail("nests groups more than 100 deep");
      if (wire == 3) open[depth++] = number;
      if (wire == 4 && open[--depth] != number)
        return fail("is a group ended by another field's end-group tag");
      if (wire == 4 && depth == 0) f.length = at - f.offset;
    }
    return true;
  }
  // Skips a field inside a group, but for the tags that open and close groups.
  bool group_member(std::uint8_t wire) {
    std::uint64_t n;
    switch (wire) {
      case 0:
        return varint(n) || fail(kPastTheEnd);
      case 1:
        return skip(8);
      case 5:
        return skip(4);
      case 2:
        return (varint(n) && skip(n)) || fail(kPastTheEnd);
      case 3:
      case 4:
        return true;
      default:
        return fail("has a wire type that does not exist");
    }
  }
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b;
      if (at_ >= end_ || !bytes_.byte(at_, b)) return false;
      ++at_;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  Bytes& bytes_;
  std::uint64_t at_, end_;
  std::uint64_t most_fields_;
  std::uint64_t field_at_ = 0;
  std::uint64_t tags_ = 0;  // those inside groups included
  const char* failure_ = nullptr;
};

// Walks every field of a message; `visit` returns false to reject. True when the message is well formed
// (at most kMostMessageFields fields) and every field was accepted.
bool each_field(Bytes& bytes, std::uint64_t begin, std::uint64_t end,
                const std::function<bool(const Field&)>& visit) {
  Message m(bytes, begin, end);
  Field f;
  while (m.next(f))
    if (!visit(f)) return false;
  return m.ok();
}

// The wire type a known field must have; fields not listed are accepted with any valid wire type.
bool wire_is(const Field& f, std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> known) {
  for (const auto& [number, wire] : known)
    if (f.number == number) return f.wire == wire;
  return true;
}

bool identifier(const std::string& s) {
  if (s.empty() || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

bool text_at(Bytes& bytes, const Field& f, std::string& out, std::size_t limit = 4096) {
  if (f.length > limit) return false;
  out.resize(static_cast<std::size_t>(f.length));
  return bytes.get(f.offset, out.data(), out.size());
}

// ---- ONNX -------------------------------------------------------------------------------------------------

bool onnx_node(Bytes& bytes, const Field& node) {
  bool op_type = false;
  return each_field(bytes, node.offset, node.offset + node.length,
                    [&](const Field& f) {
                      if (!wire_is(f, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}})) return false;
                      if (f.number == 4) {
                        std::string name;
                        if (!text_at(bytes, f, name) || !identifier(name)) return false;
                        op_type = true;
                      }
                      return true;
                    }) &&
         op_type;
}

bool onnx_graph(Bytes& bytes, const Field& graph) {
  std::size_t nodes = 0;
  constexpr std::size_t kNodesChecked = 64;
  return each_field(
             bytes, graph.offset, graph.offset + graph.length,
             [&](const Field& f) {
               if (!wire_is(f,
                            {{1, 2}, {2, 2}, {5, 2}, {10, 2}, {11, 2}, {12, 2}, {13, 2}, {14, 2}, {15, 2}}))
                 return false;
               if (f.number == 1 && nodes++ < kNodesChecked) return onnx_node(bytes, f);
               return true;
             }) &&
         nodes > 0;
}

bool onnx_opset(Bytes& bytes, const Field& opset) {
  bool version = false;
  return each_field(bytes, opset.offset, opset.offset + opset.length,
                    [&](const Field& f) {
                      if (!wire_is(f, {{1, 2}, {2, 0}})) return false;
                      if (f.number == 2) version = f.value >= 1;
                      return true;
                    }) &&
         version;
}

bool is_onnx(Bytes& bytes) {
  bool ir_version = false;
  std::size_t graphs = 0, opsets = 0;
  return each_field(bytes, 0, bytes.size(),
                    [&](const Field& f) {
                      if (!wire_is(f, {{1, 0},
                                       {2, 2},
                                       {3, 2},
                                       {4, 2},
                                       {5, 0},
                                       {6, 2},
                                       {7, 2},
                                       {8, 2},
                                       {14, 2},
                                       {20, 2},
                                       {25, 2}}))
                        return false;
                      switch (f.number) {
                        case 1:
                          ir_version = f.value >= 1 && f.value <= 1000;
                          return ir_version;
                        case 7:
                          return ++graphs == 1 && onnx_graph(bytes, f);
                        case 8:
                          ++opsets;
                          return onnx_opset(bytes, f);
                        default:
                          return true;
                      }
                    }) &&
         ir_version && graphs == 1 && opsets > 0;
}

// ---- Core ML ----------------------------------------------------------------------------------------------

bool coreml_feature(Bytes& bytes, const Field& feature) {
  bool name = false;
  return each_field(bytes, feature.offset, feature.offset + feature.length,
                    [&](const Field& f) {
                      if (!wire_is(f, {{1, 2}, {2, 2}, {3, 2}})) return false;
                      if (f.number == 1) name = f.length > 0;
                      return true;
                    }) &&
         name;
}

bool coreml_description(Bytes& bytes, const Field& description) {
  std::size_t features = 0;
  return each_field(bytes, description.offset, description.offset + description.length,
                    [&](const Field& f) {
                      if (!wire_is(f, {{1, 2}, {10, 2}, {11, 2}, {12, 2}, {50, 2}, {100, 2}})) return false;
                      if (f.number == 1 || f.number == 10) {
                        ++features;
                        return coreml_feature(bytes, f);
                      }
                      return true;
                    }) &&
         features > 0;
}

bool is_coreml(Bytes& bytes) {
  // Model: specificationVersion = 1, description = 2, isUpdatable = 10, and one model type in the oneof
  // whose field numbers start at 200.
  bool version = false;
  std::size_t descriptions = 0, types = 0;
  return each_field(bytes, 0, bytes.size(),
                    [&](const Field& f) {
                      if (f.number >= 200) return f.wire == 2 && ++types == 1;
                      switch (f.number) {
                        case 1:
                          version = f.wire == 0 && f.value >= 1 && f.value <= 1000;
                          return version;
                        case 2:
                          return f.wire == 2 && ++descriptions == 1 && coreml_description(bytes, f);
                        case 10:
                          return f.wire == 0;
                        default:
                          return false;
                      }
                    }) &&
         version && descriptions == 1 && types == 1;
}

// ---- TFLite -----------------------------------------------------------------------------------------------

// A vector of the flat buffer at the uoffset stored at `at`: its length, with every element inside the file.
bool flat_vector(Bytes& bytes, std::uint64_t at, std::size_t element_size, std::uint32_t& length,
                 std::uint64_t& first) {
  std::uint32_t rel;
  if (!bytes.little(at, rel)) return false;
  const std::uint64_t vec = at + rel;
  if (!bytes.little(vec, length)) return false;
  first = vec + 4;
  return static_cast<std::uint64_t>(length) * element_size <= bytes.size() - std::min(bytes.size(), first);
}

bool is_tflite(Bytes& bytes) {
  std::array<char, 4> ident;
  if (!bytes.get(4, ident.data(), 4) || std::memcmp(ident.data(), "TFL3", 4) != 0) return false;
  std::uint32_t root;
  if (!bytes.little(0, root) || root % 4 != 0 || root < 8) return false;
  std::uint32_t back;
  if (!bytes.little(root, back)) return false;
  const std::int64_t vtable = static_cast<std::int64_t>(root) - static_cast<std::int32_t>(back);
  if (vtable < 0 || vtable % 2 != 0) return false;
  const auto vt = static_cast<std::uint64_t>(vtable);
  std::uint16_t vt_size, table_size;
  if (!bytes.little(vt, vt_size) || !bytes.little(vt + 2, table_size)) return false;
  if (vt_size < 4 || vt_size % 2 != 0 || table_size < 4 || root + table_size > bytes.size()) return false;
  if (vt + vt_size > bytes.size()) return false;
  auto field = [&](unsigned index, std::uint16_t& offset) {
    offset = 0;
    if (4u + 2u * index + 2u > vt_size) return true;  // absent: default value
    return bytes.little(vt + 4 + 2 * index, offset) && offset < table_size;
  };
  // Model: version (0), operator_codes (1), subgraphs (2), description (3), buffers (4).
  std::uint16_t version_at, subgraphs_at, codes_at, buffers_at;
  if (!field(0, version_at) || !field(1, codes_at) || !field(2, subgraphs_at) || !field(4, buffers_at))
    return false;
  std::uint32_t version;
  if (version_at == 0 || !bytes.little(root + version_at, version) || version != 3) return false;
  std::uint32_t length;
  std::uint64_t first;
  if (subgraphs_at == 0 || !flat_vector(bytes, root + subgraphs_at, 4, length, first) || length == 0)
    return false;
  std::uint32_t rel;
  if (!bytes.little(first, rel) || first + rel + 4 > bytes.size()) return false;  // the first subgraph table
  if (codes_at != 0 && !flat_vector(bytes, root + codes_at, 4, length, first)) return false;
  if (buffers_at != 0 && !flat_vector(bytes, root + buffers_at, 4, length, first)) return false;
  return true;
}

// ---- OpenVINO IR ------------------------------------------------------------------------------------------

// A forward walk over the first `longest` bytes of a document, a piece at a time: a byte beyond them reads
// as the end of the bytes, so every walk (prolog, comments, blanks, character data, tags) stops there.
class XmlReader {
 public:
  XmlReader(Bytes& bytes, std::uint64_t longest) : bytes_(bytes), end_(std::min(bytes.size(), longest)) {}

  std::uint64_t position() const { return base_ + static_cast<std::uint64_t>(at_ - begin_); }

  bool peek(std::uint8_t& c) {
    if (at_ == stop_ && !next_piece()) return false;
    c = *at_;
    return true;
  }
  bool take(std::uint8_t& c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  // True when the bytes at the position are `text` (at most 16 bytes); nothing is passed.
  bool starts(std::string_view text) {
    if (static_cast<std::size_t>(stop_ - at_) >= text.size())
      return std::memcmp(at_, text.data(), text.size()) == 0;
    const std::uint64_t at = position();
    std::array<char, 16> buf;
    return text.size() <= buf.size() && text.size() <= end_ - std::min(end_, at) &&
           bytes_.get(at, buf.data(), text.size()) && std::memcmp(buf.data(), text.data(), text.size()) == 0;
  }
  bool advance(std::size_t n) {
    std::uint8_t c;
    while (n-- > 0)
      if (!take(c)) return false;
    return true;
  }
  // Passes the bytes for which `pass` holds (asked once per byte, in order) and stops before the first
  // other one; false when the bytes ended first.
  template <class Pass>
  bool pass_while(Pass pass) {
    for (;;) {
      if (at_ == stop_ && !next_piece()) return false;
      const std::uint8_t* p = at_;
      while (p != stop_ && pass(*p)) ++p;
      at_ = p;
      if (p != stop_) return true;
    }
  }
  // Passes the bytes up to the next `a` or `b`; false when the bytes ended first.
  bool skip_to(std::uint8_t a, std::uint8_t b) {
    for (;;) {
      if (at_ == stop_ && !next_piece()) return false;
      // Markup comes close together: a few bytes are looked at one by one before memchr is asked.
      for (const std::uint8_t* near = std::min(stop_, at_ + 16); at_ != near; ++at_)
        if (*at_ == a || *at_ == b) return true;
      const auto n = static_cast<std::size_t>(stop_ - at_);
      const auto* first_a = static_cast<const std::uint8_t*>(std::memchr(at_, a, n));
      const std::size_t before_a = first_a ? static_cast<std::size_t>(first_a - at_) : n;
      const auto* first_b = static_cast<const std::uint8_t*>(std::memchr(at_, b, before_a));
      if (const std::uint8_t* hit = first_b ? first_b : first_a) {
        at_ = hit;
        return true;
      }
      at_ = stop_;
    }
  }
  // To just after the next `text` (1 to 16 bytes); false at a NUL or the end of the bytes.
  bool skip_past(std::string_view text) {
    if (text.empty() || text.size() > 16) return false;
    // fallback[m]: how much of `text` still matches when the byte after m matched bytes does not.
    std::array<std::size_t, 17> fallback{};
    for (std::size_t m = 2; m <= text.size(); ++m) {
      std::size_t k = fallback[m - 1];
      while (k > 0 && text[k] != text[m - 1]) k = fallback[k];
      fallback[m] = text[k] == text[m - 1] ? k + 1 : 0;
    }
    std::size_t matched = 0;
    for (;;) {
      // Nothing of `text` matched yet: straight to a byte that can begin it.
      if (matched == 0 && !skip_to(static_cast<std::uint8_t>(text[0]), 0)) return false;
      std::size_t unmatched = 0;  // bytes in a row that matched nothing
      pass_while([&](std::uint8_t c) {
        if (c == 0) return false;
        while (matched > 0 && static_cast<char>(c) != text[matched]) matched = fallback[matched];
        if (static_cast<char>(c) == text[matched]) ++matched;
        if (matched == text.size()) return false;
        unmatched = matched == 0 ? unmatched + 1 : 0;
        return unmatched < 16;  // a long run goes to skip_to()
      });
      std::uint8_t c;
      if (!peek(c) || c == 0) return false;
      if (matched == text.size()) return advance(1);
      advance(1);  // `c` was matched against already
    }
  }

  void skip_space() {
    pass_while([](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  }
  // A name of at most 256 bytes (letters, digits, "_-.:"); valid until the next call.
  std::string_view name() {
    std::size_t n = 0;
    std::uint8_t c;
    while (n < name_.size() && peek(c) && is_name_byte(c)) {
      name_[n++] = static_cast<char>(c);
      ++at_;
    }
    return {name_.data(), n};
  }
  // After a tag's name: attributes up to '>' or "/>". Sets `empty` for "/>".
  bool rest_of_tag(bool& empty) {
    std::uint8_t c;
    for (;;) {
      if (!pass_while([](std::uint8_t b) {
            return b != '"' && b != '\'' && b != '>' && b != '/' && b != '<' && b != 0;
          }) ||
          !take(c))
        return false;
      if (c == '"' || c == '\'') {
        if (!skip_to(c, 0) || !take(c) || c == 0) return false;
      } else if (c == '>') {
        empty = false;
        return true;
      } else if (c == '/') {
        empty = true;
        return take(c) && c == '>';
      } else {  // NUL or '<'
        return false;
      }
    }
  }

 private:
  // The piece after the current one; false at the end of the bytes.
  bool next_piece() {
    const std::uint64_t at = position();
    const std::span<const std::uint8_t> piece = bytes_.piece(at, end_);
    if (piece.empty()) return false;
    base_ = at;
    begin_ = at_ = piece.data();
    stop_ = piece.data() + piece.size();
    return true;
  }

  static bool is_name_byte(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  }

  Bytes& bytes_;
  const std::uint64_t end_;
  std::array<char, 256> name_;
  std::uint64_t base_ = 0;  // the offset of begin_
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* stop_ = nullptr;
};

// An XML document whose root element is `net` with `layers` and `edges` children. `root_tag`, when given,
// receives the root's start tag after its name (its attributes, up to and with '>'), when that is at most
// kLongestRootTag bytes.
constexpr std::uint64_t kLongestRootTag = 64 << 10;

bool is_openvino_ir(Bytes& bytes, std::string* root_tag = nullptr) {
  XmlReader x(bytes, kLongestIrXml);
  if (x.starts("\xef\xbb\xbf")) x.advance(3);
  // Prolog: declaration, comments, processing instructions, doctype.
  for (;;) {
    x.skip_space();
    if (x.starts("<?")) {
      if (!x.skip_past("?>")) return false;
    } else if (x.starts("<!--")) {
      if (!x.skip_past("-->")) return false;
    } else if (x.starts("<!DOCTYPE")) {
      if (!x.skip_past(">")) return false;
    } else {
      break;
    }
  }
  std::uint8_t c;
  if (!x.take(c) || c != '<' || x.name() != "net") return false;
  const std::uint64_t tag_begin = x.position();
  bool empty;
  if (!x.rest_of_tag(empty) || empty) return false;
  if (root_tag != nullptr && x.position() - tag_begin <= kLongestRootTag) {
    root_tag->resize(static_cast<std::size_t>(x.position() - tag_begin));
    if (!bytes.get(tag_begin, root_tag->data(), root_tag->size())) root_tag->clear();
  }
  bool layers = false, edges = false;
  int depth = 1;
  while (depth > 0) {
    // Character data up to the next markup.
    if (!x.skip_to('<', 0) || !x.take(c) || c != '<') return false;
    if (!x.peek(c)) return false;
    if (c == '!' && x.starts("!--")) {
      if (!x.skip_past("-->")) return false;
    } else if (c == '!' && x.starts("![CDATA[")) {
      if (!x.skip_past("]]>")) return false;
    } else if (c == '?') {
      if (!x.skip_past("?>")) return false;
    } else if (c == '/') {
      x.advance(1);
      if (x.name().empty()) return false;
      x.skip_space();
      if (!x.take(c) || c != '>') return false;
      --depth;
    } else {
      const std::string_view tag = x.name();
      if (tag.empty()) return false;
      const bool is_layers = depth == 1 && tag == "layers", is_edges = depth == 1 && tag == "edges";
      if (!x.rest_of_tag(empty)) return false;
      layers |= is_layers;
      edges |= is_edges;
      if (layers && edges) return true;
      if (!empty) ++depth;
    }
  }
  return false;
}

// The value of the attribute `name` in the text of a start tag after the element's name (`a="1" b='2'>`),
// or nullopt when the tag does not carry it or is not well formed up to it.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < tag.size() && space(tag[at])) ++at;
  };
  for (;;) {
    skip_space();
    if (at == tag.size() || tag[at] == '>' || tag[at] == '/') return std::nullopt;
    const std::size_t name_begin = at;
    while (at < tag.size() && !space(tag[at]) && tag[at] != '=' && tag[at] != '>' && tag[at] != '/') ++at;
    const std::string_view found = tag.substr(name_begin, at - name_begin);
    skip_space();
    if (found.empty() || at == tag.size() || tag[at] != '=') return std::nullopt;
    ++at;
    skip_space();
    if (at == tag.size() || (tag[at] != '"' && tag[at] != '\'')) return std::nullopt;
    const std::size_t close = tag.find(tag[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (found == name) return std::string(tag.substr(at + 1, close - at - 1));
    at = close + 1;
  }
}

// An OpenVINO IR as OpenVINO's reader takes one: besides the structure, the root `net` states the IR's
// version, a number.
bool is_versioned_openvino_ir(Bytes& bytes) {
  std::string tag;
  if (!is_openvino_ir(bytes, &tag)) return false;
  const std::optional<std::string> version = attribute(tag, "version");
  return version && !version->empty() && version->size() <= 9 &&
         std::all_of(version->begin(), version->end(), [](unsigned char c) { return std::isdigit(c); });
}

// True when the weights file that OpenVINO reads beside an IR's XML is a regular file: the path with its
// extension replaced by ".bin" ("model.xml" -> "model.bin").
bool weights_beside(const std::filesystem::path& xml) {
  std::filesystem::path weights = xml;
  weights.replace_extension(".bin");
  struct stat st{};
  return weights != xml && ::stat(weights.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- zip directory ----------------------------------------------------------------------------------------

// One member of a zip archive as its central directory lists it (zip64 sizes and offsets resolved).
struct ZipMember {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint64_t compressed_size = 0, local_header = 0;
};

// The zip64 extended information of a central directory entry: the fields whose 32-bit value is 0xffffffff
// follow in this order. False when such a field is missing.
bool zip64_fields(Bytes& bytes, std::uint64_t extra, std::uint16_t extra_len, std::uint32_t size32,
                  std::uint32_t compressed32, std::uint32_t offset32, ZipMember& member) {
  for (std::uint64_t p = extra; p + 4 <= extra + extra_len;) {
    std::uint16_t id, len;
    if (!bytes.little(p, id) || !bytes.little(p + 2, len)) return false;
    if (id == 0x0001) {
      std::uint64_t at = p + 4, value;
      if (size32 == 0xffffffff) at += 8;  // the uncompressed size, not needed
      if (compressed32 == 0xffffffff) {
        if (!bytes.little(at, value)) return false;
        member.compressed_size = value;
        at += 8;
      }
      if (offset32 == 0xffffffff) {
        if (!bytes.little(at, value)) return false;
        member.local_header = value;
        at += 8;
      }
      return at <= p + 4 + len;
    }
    p += 4 + std::uint64_t{len};
  }
  return compressed32 != 0xffffffff && offset32 != 0xffffffff;
}

// Calls `visit` for every member the central directory of a zip archive lists, in order; `visit` returns
// false to stop. False when the bytes are no zip archive or its directory is damaged.
bool each_zip_member(Bytes& bytes, const std::function<bool(const ZipMember&)>& visit) {
  const std::uint64_t size = bytes.size();
  if (size < 22) return false;
  // End of central directory: 22 bytes plus a comment of up to 65535 bytes, at the end of the file. The
  // tail is read once and searched backwards for the record whose comment ends the file.
  const std::uint64_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - lowest));
  if (!bytes.get(lowest, tail.data(), tail.size())) return false;
  std::size_t found = tail.size() - 22 + 1;
  for (std::size_t i = found; i-- > 0;) {
    if (tail[i] == 0x50 && tail[i + 1] == 0x4b && tail[i + 2] == 5 && tail[i + 3] == 6 &&
        i + 22 + (tail[i + 20] | (std::size_t{tail[i + 21]} << 8)) == tail.size()) {
      found = i;
      break;
    }
  }
  if (found == tail.size() - 22 + 1) return false;
  const std::uint64_t eocd = lowest + found;
  std::uint16_t entries16;
  std::uint32_t cd_size32, cd_offset32;
  if (!bytes.little(eocd + 10, entries16) || !bytes.little(eocd + 12, cd_size32) ||
      !bytes.little(eocd + 16, cd_offset32))
    return false;
  std::uint64_t entries = entries16, cd_offset = cd_offset32;
  if (entries16 == 0xffff || cd_size32 == 0xffffffff || cd_offset32 == 0xffffffff) {
    // zip64: a locator just before the record points to the zip64 end of central directory.
    std::uint32_t sig;
    std::uint64_t record;
    if (eocd < 20 || !bytes.little(eocd - 20, sig) || sig != 0x07064b50 || !bytes.little(eocd - 12, record))
      return false;
    if (!bytes.little(record, sig) || sig != 0x06064b50 || !bytes.little(record + 32, entries) ||
        !bytes.little(record + 48, cd_offset))
      return false;
  }
  std::uint64_t at = cd_offset;
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint32_t sig, compressed32, size32, offset32;
    std::uint16_t name_len, extra_len, comment_len;
    ZipMember member;
    if (!bytes.little(at, sig) || sig != 0x02014b50 || !bytes.little(at + 8, member.flags) ||
        !bytes.little(at + 10, member.method) || !bytes.little(at + 20, compressed32) ||
        !bytes.little(at + 24, size32) || !bytes.little(at + 28, name_len) ||
        !bytes.little(at + 30, extra_len) || !bytes.little(at + 32, comment_len) ||
        !bytes.little(at + 42, offset32))
      return false;
    member.name.resize(name_len);
    if (!bytes.get(at + 46, member.name.data(), member.name.size())) return false;
    member.compressed_size = compressed32;
    member.local_header = offset32;
    if (!zip64_fields(bytes, at + 46 + name_len, extra_len, size32, compressed32, offset32, member))
      return false;
    if (!visit(member)) return true;
    at += 46 + static_cast<std::uint64_t>(name_len) + extra_len + comment_len;
  }
  return true;
}

// ---- Keras ".keras" (zip) ---------------------------------------------------------------------------------

// Keras's own members at the top of a zip archive: "config.json" with "metadata.json" or "model.weights.h5",
// the files Keras 3 writes into a ".keras" archive and loads it from, whatever else the archive holds.
bool is_keras_archive(Bytes& bytes) {
  bool config = false, metadata = false, weights = false;
  std::uint64_t seen = 0;
  const bool zip = each_zip_member(bytes, [&](const ZipMember& member) {
    config |= member.name == "config.json";
    metadata |= member.name == "metadata.json";
    weights |= member.name == "model.weights.h5";
    return ++seen < 100000;
  });
  return zip && config && (metadata || weights);
}

// ---- TensorFlow SavedModel folder (zip) -------------------------------------------------------------------

// The files whose presence makes TensorFlow take a folder for a SavedModel.
bool is_saved_model_file_name(std::string_view name) {
  return name == "saved_model.pb" || name == "saved_model.pbtxt" || name == "saved_model.cpb";
}

// The components of a member's name, without empty and "." ones ("./m/", "m//x").
std::vector<std::string_view> name_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
  }
  return parts;
}

// A zip archive of a SavedModel folder: the folder it unpacks to, with its one top-level folder moved up as
// extraction does, holds a SavedModel file (TensorFlow's own test of a folder). A Keras archive's own
// members decide first: Keras loads a ".keras" archive from them, a root "saved_model.pb" beside them
// included, so such an archive is a Keras archive (its markers count as any Keras archive's), never a
// SavedModel's folder.
bool is_saved_model_archive(Bytes& bytes) {
  if (is_keras_archive(bytes)) return false;
  std::string top;       // the first component of the first member
  bool one_top = true;   // every member lies under `top`
  bool at_root = false;  // a SavedModel file at the top of the archive
  bool in_top = false;   // a SavedModel file directly inside `top`
  const bool zip = each_zip_member(bytes, [&](const ZipMember& member) {
    const std::vector<std::string_view> parts = name_parts(member.name);
    if (parts.empty()) return true;  // the archive's own folder ("./")
    if (top.empty()) top = parts.front();
    one_top = one_top && parts.front() == top;
    at_root = at_root || (parts.size() == 1 && is_saved_model_file_name(parts.front()));
    in_top = in_top || (parts.size() == 2 && parts.front() == top && is_saved_model_file_name(parts[1]));
    return true;
  });
  return zip && (at_root || (one_top && in_top));
}

// ---- Keras ".h5" (HDF5) -----------------------------------------------------------------------------------

class Hdf5 {
 public:
  Hdf5(Bytes& bytes, std::uint64_t base, std::size_t offsets, std::size_t lengths)
      : bytes_(bytes), base_(base), o_(offsets), l_(lengths) {}

  // Whether the object header at `address` (compact storage) holds an attribute named by Keras's saving
  // code, "keras_version" or "model_config" (`found`). Each name is read and dropped: a crafted file of
  // many long names costs no memory.
  bool keras_attribute(std::uint64_t address, bool& found) {
    std::uint8_t version;
    const std::uint64_t at = base_ + address;
    if (!bytes_.byte(at, version)) return false;
    std::array<char, 4> sig;
    if (bytes_.get(at, sig.data(), 4) && std::memcmp(sig.data(), "OHDR", 4) == 0) return v2_header(at, found);
    if (version != 1) return false;
    std::uint16_t count;
    std::uint32_t size;
    if (!bytes_.little(at + 2, count) || !bytes_.little(at + 8, size)) return false;
    blocks_.push_back({at + 16, size});
    for (std::size_t b = 0; b < blocks_.size() && b < 64; ++b) {
      std::uint64_t p = blocks_[b].first;
      const std::uint64_t end = p + blocks_[b].second;
      while (p + 8 <= end && messages_++ < kMaxMessages) {
        std::uint16_t type, msize;
        if (!bytes_.little(p, type) || !bytes_.little(p + 2, msize)) return false;
        if (p + 8 + msize > end) return false;
        if (!message(type, p + 8, msize, found)) return false;
        p += 8 + msize;
      }
    }
    return true;
  }

 private:
  bool v2_header(std::uint64_t at, bool& found) {
    std::uint8_t version, flags;
    if (!bytes_.byte(at + 4, version) || version != 2 || !bytes_.byte(at + 5, flags)) return false;
    std::uint64_t p = at + 6;
    if (flags & 0x20) p += 16;
    if (flags & 0x10) p += 4;
    const std::size_t width = std::size_t{1} << (flags & 0x03);
    std::uint64_t size;
    if (!bytes_.sized(p, width, size)) return false;
    p += width;
    creation_order_ = (flags & 0x04) != 0;
    v2_blocks_.push_back({p, size});
    for (std::size_t b = 0; b < v2_blocks_.size() && b < 64; ++b) {
      std::uint64_t q = v2_blocks_[b].first;
      const std::uint64_t end = q + v2_blocks_[b].second;
      const std::uint64_t header = creation_order_ ? 6 : 4;
      while (q + header <= end && messages_++ < kMaxMessages) {
        std::uint8_t type;
        std::uint16_t msize;
        if (!bytes_.byte(q, type) || !bytes_.little(q + 1, msize)) return false;
        if (q + header + msize > end) return false;
        if (!message(type, q + header, msize, found, true)) return false;
        q += header + msize;
      }
    }
    return true;
  }

  bool message(std::uint16_t type, std::uint64_t at, std::uint16_t size, bool& found,
               bool v2 = false) {
    if (type == 0x10) {  // continuation: another block of messages
      std::uint64_t offset, length;
      if (!bytes_.sized(at, o_, offset) || !bytes_.sized(at + o_, l_, length)) return false;
      if (v2) {
        std::array<char, 4> sig;
        if (!bytes_.get(base_ + offset, sig.data(), 4) || std::memcmp(sig.data(), "OCHK", 4) != 0)
          return false;
        if (length < 8) return false;
        v2_blocks_.push_back({base_ + offset + 4, length - 8});
      } else {
        blocks_.push_back({base_ + offset, length});
      }
      return true;
    }
    if (type != 0x0c) return true;  // only attributes matter
    std::uint8_t version;
    std::uint16_t name_size;
    if (!bytes_.byte(at, version) || !bytes_.little(at + 2, name_size) || name_size == 0 || name_size > size)
      return false;
    const std::uint64_t name_at = at + (version == 3 ? 9 : 8);
    if (version < 1 || version > 3) return false;
    std::string name(name_size, '\0');
    if (!bytes_.get(name_at, name.data(), name.size())) return false;
    if (!name.empty() && name.back() == '\0') name.pop_back();
    if (name == "keras_version" || name == "model_config") found = true;
    return true;
  }

  Bytes& bytes_;
  std::uint64_t base_;
  std::size_t o_, l_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_, v2_blocks_;
  bool creation_order_ = false;
  static constexpr std::size_t kMaxMessages = 1 << 16;  // a root group's header holds a few dozen
  std::size_t messages_ = 0;
};

bool is_keras_h5(Bytes& bytes) {
  static const char kSignature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  // The superblock sits at offset 0 or after a user block of 512, 1024, 2048, ... bytes.
  for (std::uint64_t at = 0; at + 8 <= bytes.size() && at <= (std::uint64_t{1} << 30);
       at = at ? at * 2 : 512) {
    std::array<char, 8> sig;
    if (!bytes.get(at, sig.data(), 8) || std::memcmp(sig.data(), kSignature, 8) != 0) continue;
    std::uint8_t version, offsets, lengths;
    if (!bytes.byte(at + 8, version)) return false;
    std::uint64_t base, root;
    if (version <= 1) {
      if (!bytes.byte(at + 13, offsets) || !bytes.byte(at + 14, lengths)) return false;
      const std::uint64_t addresses = at + (version == 0 ? 24 : 28);
      // base, free-space, end of file, driver info, then the root symbol table entry (link name, header).
      if (!bytes.sized(addresses, offsets, base) || !bytes.sized(addresses + 5 * offsets, offsets, root))
        return false;
    } else if (version <= 3) {
      if (!bytes.byte(at + 9, offsets) || !bytes.byte(at + 10, lengths)) return false;
      if (!bytes.sized(at + 12, offsets, base) || !bytes.sized(at + 12 + 3 * offsets, offsets, root))
        return false;
    } else {
      return false;
    }
    if ((offsets != 4 && offsets != 8) || (lengths != 4 && lengths != 8)) return false;
    Hdf5 file(bytes, base, offsets, lengths);
    bool found = false;
    return file.keras_attribute(root, found) && found;
  }
  return false;
}

// ---- ONNX external data ------------------------------------------------------------------------------------

// Finds every tensor stored as external data (data_location EXTERNAL) in a model, in the order the file
// holds them: the initializers and sparse initializers of its graphs, and the tensors of its nodes'
// attributes, subgraphs included. Each is marked with whether ONNX Runtime reads it as it loads the model.
// The runtime drops an initializer of the main graph that nothing names, without reading it: no node input,
// no output of the graph, no input of the graph from IR version 4 on, and no name that a subgraph takes
// from outside (a node input or an output of the subgraph that the subgraph does not define as an input,
// initializer or node output). A Constant node of the main graph becomes an initializer named by its
// output, and is dropped the same way. Everything else is read whether or not anything uses it: the other
// nodes' attribute tensors, the initializers of subgraphs, sparse tensors (made dense as the model is
// read).
//
// The model is read as protobuf reads it, so that the walk sees the tensors the runtime sees. A singular
// message field given more than once is one message, each later occurrence merged into it: a graph, an
// attribute's tensor `t`, subgraph `g` and sparse tensor, a sparse tensor's values and indices (a Constant's
// value given as two attribute fields, one holding data_location and the other the location, is one tensor
// kept as external data). A later scalar or text replaces an earlier one; an enum value that the enum does
// not name leaves the field as it was. Fields of numbers or wire types the walk does not read are skipped
// however many there are, each byte read once. A model whose bytes protobuf would not read, or whose
// subgraphs nest more than kMaxDepth deep (protobuf's own nesting limit stops at 33), is unreadable, and
// unreadable() tells why; the walk's recursion is bounded by that depth.
class ExternalData {
 public:
  explicit ExternalData(Bytes& bytes) : bytes_(bytes) {}

  // False when the bytes cannot be read as a model: unreadable() tells why.
  bool model(std::vector<ExternalTensor>& out) {
    Scope main;
    std::int64_t ir_version = 0;
    if (!fields(0, bytes_.size(), [&](const Field& f) {
          if (f.number == 1 && f.wire == 0) ir_version = static_cast<std::int64_t>(f.value);
          return f.number != 7 || f.wire != 2 || graph(f, 0, main);
        }))
      return false;
    // From IR version 4 on, an initializer that is also an input of the main graph is a default the caller
    // may override: the runtime keeps it. Before, every initializer had to be an input as well, and that
    // names nothing.
    if (ir_version >= 4) main.named.merge(main.defined);
    out.clear();
    out.reserve(found_.size());
    for (Found& found : found_) {
      if (found.read_if_named) found.tensor.read = main.named.contains(*found.read_if_named);
      out.push_back(std::move(found.tensor));
    }
    return true;
  }

  const std::string& unreadable() const { return unreadable_; }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kLongestName = 1024;
  static constexpr std::uint64_t kEveryField = UINT64_MAX;

  // The names a graph reads, and those a subgraph defines itself (of the main graph: its inputs only).
  // Fields that protobuf merges (a graph given twice) share one scope.
  struct Scope {
    std::unordered_set<std::string> named;
    std::unordered_set<std::string> defined;
    // Hands the names read here and not defined here to the enclosing graph.
    void pass_out(Scope& outer) const {
      for (const std::string& name : named)
        if (!defined.contains(name)) outer.named.insert(name);
    }
  };

  // What the walk reads of a TensorProto, its occurrences merged.
  struct Tensor {
    std::string name;
    bool external = false;  // data_location EXTERNAL
    std::string location;   // the value of the last external_data entry keyed "location"
    // data_location is an enum of protobuf's second syntax: the low 32 bits of the value, signed, are kept
    // when they name one of its values (DEFAULT 0, EXTERNAL 1) and ignored otherwise.
    void data_location(std::uint64_t value) {
      const auto kept = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      if (kept == 0 || kept == 1) external = kept == 1;
    }
  };

  struct Sparse {
    Tensor values, indices;  // the sparse tensor's name is its values' name
  };

  // The singular message fields of an AttributeProto, each occurrence merged into the earlier ones.
  struct Attribute {
    Tensor tensor;  // t
    Scope graph;    // g
    Sparse sparse;  // sparse_tensor
  };

  struct Node {
    std::string op_type, domain, output;  // output: the first
    bool has_output = false;
  };

  struct Found {
    ExternalTensor tensor;
    std::optional<std::string> read_if_named;  // read only when the main graph names this
  };

  // Walks the fields of the message in [begin, end); `visit` returns false to stop, having said why in
  // unreadable_. False when the message is malformed (unreadable_ tells where) or `visit` stopped.
  template <class Visit>
  bool fields(std::uint64_t begin, std::uint64_t end, Visit&& visit) {
    Message m(bytes_, begin, end, kEveryField);
    Field f;
    while (m.next(f))
      if (!visit(f)) return false;
    if (m.ok()) return true;
    unreadable_ = "its field at byte " + std::to_string(m.failed_at()) + " " + m.failure();
    return false;
  }

  template <class Visit>
  bool fields_of(const Field& message, Visit&& visit) {
    return fields(message.offset, message.offset + message.length, std::forward<Visit>(visit));
  }

  bool text(const Field& f, std::string& out) {
    out.resize(static_cast<std::size_t>(f.length));
    if (bytes_.get(f.offset, out.data(), out.size())) return true;
    unreadable_ = "its bytes from byte " + std::to_string(f.offset) + " cannot be read";
    return false;
  }

  // A ValueInfoProto's name.
  bool value_info(const Field& v, std::string& name) {
    return fields_of(v, [&](const Field& f) { return f.number != 1 || f.wire != 2 || text(f, name); });
  }

  bool graph(const Field& g, int depth, Scope& scope) {
    if (depth > kMaxDepth) {
      unreadable_ = "its subgraphs nest more than " + std::to_string(kMaxDepth) + " deep (at byte " +
                    std::to_string(g.offset) + ")";
      return false;
    }
    return fields_of(g, [&](const Field& f) {
      if (f.wire != 2) return true;
      std::string name;
      switch (f.number) {
        case 1:
          return node(f, depth, scope);
        case 5:
          return initializer(f, depth, scope);
        case 15:
          return sparse_initializer(f, depth, scope);
        case 11:  // inputs (the main graph's are looked at once its IR version is known)
          if (!value_info(f, name)) return false;
          scope.defined.insert(name);
          return true;
        case 12:
          if (!value_info(f, name)) return false;
          scope.named.insert(name);
          return true;
        default:
          return true;
      }
    });
  }

  // An initializer: in the main graph read only when named; a subgraph defines its name.
  bool initializer(const Field& f, int depth, Scope& scope) {
    Tensor t;
    if (!tensor(f, t)) return false;
    if (keep(t, true) && depth == 0) found_.back().read_if_named = t.name;
    if (depth > 0) scope.defined.insert(t.name);
    return true;
  }

  bool sparse_initializer(const Field& f, int depth, Scope& scope) {
    Sparse s;
    if (!sparse(f, s)) return false;
    keep(s, true);
    if (depth > 0) scope.defined.insert(s.values.name);
    return true;
  }

  bool node(const Field& n, int depth, Scope& scope) {
    Node seen;
    std::vector<std::size_t> values;  // the tensors of attribute fields `t`, a Constant's value among them
    if (!fields_of(n,
                   [&](const Field& f) { return f.wire != 2 || node_field(f, depth, scope, seen, values); }))
      return false;
    if (depth == 0 && seen.has_output && seen.op_type == "Constant" &&
        (seen.domain.empty() || seen.domain == "ai.onnx"))
      for (const std::size_t i : values) found_[i].read_if_named = seen.output;
    return true;
  }

  bool node_field(const Field& f, int depth, Scope& scope, Node& seen, std::vector<std::size_t>& values) {
    std::string name;
    switch (f.number) {
      case 1:
        if (!text(f, name)) return false;
        if (!name.empty()) scope.named.insert(name);
        return true;
      case 2:
        if (!text(f, name)) return false;
        if (depth > 0) scope.defined.insert(name);
        if (!seen.has_output) seen.output = name;
        seen.has_output = true;
        return true;
      case 4:
        return text(f, seen.op_type);
      case 7:
        return text(f, seen.domain);
      case 5:
        return attribute(f, depth, scope, values);
      default:
        return true;
    }
  }

  bool attribute(const Field& a, int depth, Scope& scope, std::vector<std::size_t>& values) {
    Attribute merged;
    if (!fields_of(a,
                   [&](const Field& f) { return f.wire != 2 || attribute_field(f, depth, scope, merged); }))
      return false;
    if (keep(merged.tensor, false)) values.push_back(found_.size() - 1);
    keep(merged.sparse, false);
    merged.graph.pass_out(scope);
    return true;
  }

  // One field of an AttributeProto: a singular one merged into `merged`, one of a list walked on its own.
  bool attribute_field(const Field& f, int depth, Scope& scope, Attribute& merged) {
    switch (f.number) {
      case 5:
        return tensor(f, merged.tensor);
      case 6:
        return graph(f, depth + 1, merged.graph);
      case 22:
        return sparse(f, merged.sparse);
      case 10: {
        Tensor each;
        if (!tensor(f, each)) return false;
        keep(each, false);
        return true;
      }
      case 11: {
        Scope each;
        if (!graph(f, depth + 1, each)) return false;
        each.pass_out(scope);
        return true;
      }
      case 23: {
        Sparse each;
        if (!sparse(f, each)) return false;
        keep(each, false);
        return true;
      }
      default:
        return true;
    }
  }

  // Merges the fields of a SparseTensorProto into `into`: its values and indices.
  bool sparse(const Field& s, Sparse& into) {
    return fields_of(s, [&](const Field& f) {
      if (f.wire != 2 || (f.number != 1 && f.number != 2)) return true;
      return tensor(f, f.number == 1 ? into.values : into.indices);
    });
  }

  // Merges the fields of a TensorProto into `into`.
  bool tensor(const Field& t, Tensor& into) {
    return fields_of(t, [&](const Field& f) {
      if (f.number == 8 && f.wire == 2) return text(f, into.name);
      if (f.number == 13 && f.wire == 2) return entry(f, into.location);
      if (f.number == 14 && f.wire == 0) into.data_location(f.value);
      return true;
    });
  }

  // An external_data entry (StringStringEntryProto): `location` takes its value when its key is
  // "location". Only that value is read.
  bool entry(const Field& e, std::string& location) {
    std::string key;
    std::optional<Field> value;
    if (!fields_of(e, [&](const Field& f) {
          if (f.wire == 2 && f.number == 1) return text(f, key);
          if (f.wire == 2 && f.number == 2) value = f;
          return true;
        }))
      return false;
    if (key != "location") return true;
    location.clear();
    return !value || text(*value, location);
  }

  // found_ gains a tensor kept as external data; false for any other.
  bool keep(const Tensor& t, bool initializer) {
    if (!t.external || t.location.empty()) return false;
    found_.push_back({{t.name.substr(0, kLongestName), initializer, t.location, true}, std::nullopt});
    return true;
  }

  void keep(const Sparse& s, bool initializer) {
    keep(s.values, initializer);
    keep(s.indices, initializer);
  }

  Bytes& bytes_;
  std::vector<Found> found_;
  std::string unreadable_;
};

// ---- TensorFlow SavedModel ("saved_model.pb") --------------------------------------------------------------

// A MetaInfoDef: its texts and its op list are length-delimited, stripped_default_attrs a varint.
bool saved_model_meta_info(Bytes& bytes, const Field& info) {
  return each_field(bytes, info.offset, info.offset + info.length, [](const Field& f) {
    return f.number <= 8 && f.wire == (f.number == 7 ? 0 : 2);
  });
}

// A MetaGraphDef: fields 1 to 7, all length-delimited, with a meta_info_def and a graph_def.
bool saved_model_meta_graph(Bytes& bytes, const Field& graph) {
  bool info = false, graph_def = false;
  return each_field(bytes, graph.offset, graph.offset + graph.length,
                    [&](const Field& f) {
                      if (f.number > 7 || f.wire != 2) return false;
                      if (f.number == 2) graph_def = true;
                      if (f.number != 1) return true;
                      info = true;
                      return saved_model_meta_info(bytes, f);
                    }) &&
         info && graph_def;
}

// A SavedModel protocol buffer: schema version 1 and nothing but meta graphs (at least one).
bool is_saved_model(Bytes& bytes) {
  bool version = false;
  std::size_t graphs = 0;
  return each_field(bytes, 0, bytes.size(),
                    [&](const Field& f) {
                      if (f.number == 1 && f.wire == 0) return version = f.value == 1;
                      if (f.number != 2 || f.wire != 2) return false;
                      ++graphs;
                      return saved_model_meta_graph(bytes, f);
                    }) &&
         version && graphs > 0;
}

// ---- where markers count ---------------------------------------------------------------------------------

// The end of a gzip member's header (the first byte of its compressed data), or 0 when the bytes do not
// start with one. The name and comment fields end at a NUL within kLongestField bytes.
std::uint64_t gzip_header_end(Bytes& bytes) {
  constexpr std::uint64_t kLongestField = 64 << 10;
  std::array<std::uint8_t, 4> head;
  if (!bytes.get(0, head.data(), head.size()) || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 ||
      (head[3] & 0xe0) != 0)
    return 0;
  const std::uint8_t flags = head[3];
  std::uint64_t at = 10;
  if (flags & 0x04) {  // FEXTRA
    std::uint16_t length;
    if (!bytes.little(at, length)) return 0;
    at += 2 + std::uint64_t{length};
  }
  for (const std::uint8_t field : {std::uint8_t{0x08}, std::uint8_t{0x10}}) {  // FNAME, FCOMMENT
    if (!(flags & field)) continue;
    const std::uint64_t limit = at + kLongestField;
    std::uint8_t c = 1;
    while (at < limit && bytes.byte(at, c) && c != 0) ++at;
    if (c != 0) return 0;
    ++at;
  }
  if (flags & 0x02) at += 2;  // FHCRC
  return at <= bytes.size() ? at : 0;
}

// The data of every member of a zip archive that is compressed or encrypted; false when the archive's
// directory or a member's local header is damaged.
bool zip_opaque_ranges(Bytes& bytes, std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  bool sound = true;
  const bool zip = each_zip_member(bytes, [&](const ZipMember& member) {
    if (member.method == 0 && (member.flags & 0x0001) == 0) return true;  // stored as it is
    std::uint32_t sig;
    std::uint16_t name_len, extra_len;
    const std::uint64_t at = member.local_header;
    if (!bytes.little(at, sig) || sig != 0x04034b50 || !bytes.little(at + 26, name_len) ||
        !bytes.little(at + 28, extra_len))
      return sound = false;
    const std::uint64_t data = at + 30 + name_len + extra_len;
    if (data > bytes.size() || member.compressed_size > bytes.size() - data) return sound = false;
    if (member.compressed_size > 0) ranges.emplace_back(data, data + member.compressed_size);
    return true;
  });
  return zip && sound;
}

MarkerLayout layout(Bytes& bytes) {
  MarkerLayout result;
  std::uint32_t root;
  std::string identifier(4, '\0');
  if (bytes.little(0, root) && root % 4 == 0 && root >= 8 && std::uint64_t{root} + 4 <= bytes.size() &&
      bytes.get(4, identifier.data(), identifier.size()))
    result.flat_buffer_identifier = identifier;
  auto& opaque = result.opaque;
  if (is_saved_model(bytes) || is_saved_model_archive(bytes)) {
    // TensorFlow 2 is never guessed: what its graph or the other files of its folder hold (a Keras
    // model's metadata) names no framework.
    result.flat_buffer_identifier.clear();
    opaque.emplace_back(0, bytes.size());
  } else if (const std::uint64_t data = gzip_header_end(bytes); data != 0) {
    if (data < bytes.size()) opaque.emplace_back(data, bytes.size());
  } else if (!zip_opaque_ranges(bytes, opaque)) {
    opaque.clear();
  }
  // Sorted and merged, so that a binary search answers MarkerLayout::counts.
  std::sort(opaque.begin(), opaque.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& range : opaque) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  opaque = std::move(merged);
  return result;
}

std::optional<std::string> probe(Bytes& bytes) {
  if (is_onnx(bytes)) return "onnx";
  if (is_coreml(bytes)) return "coreml";
  if (is_tflite(bytes)) return "tflite";
  if (is_openvino_ir(bytes)) return "openvino";
  if (is_keras_archive(bytes) || is_keras_h5(bytes)) return "keras";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> probe_model_format(std::span<const std::uint8_t> data,
                                              const ProbeOptions& options) {
  Bytes bytes(data, &options);
  return probe(bytes);
}

std::optional<std::string> probe_model_format(const std::filesystem::path& path,
                                              const ProbeOptions& options) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  Bytes bytes(fd.get(), static_cast<std::uint64_t>(st.st_size), &options);
  return probe(bytes);
}

bool is_flat_buffer_identifier(std::string_view marker) {
  return marker.size() == 4 && marker.substr(0, 3) == "TFL" && marker[3] >= '0' && marker[3] <= '9';
}

bool MarkerLayout::counts(std::string_view marker, std::uint64_t offset) const {
  if (is_flat_buffer_identifier(marker)) return offset == 4 && marker == flat_buffer_identifier;
  // The first opaque range that ends after `offset`; the occurrence counts unless that range begins
  // before the occurrence ends.
  const auto range = std::upper_bound(opaque.begin(), opaque.end(), offset,
                                      [](std::uint64_t at, const auto& r) { return at < r.second; });
  return range == opaque.end() || range->first >= offset + marker.size();
}

MarkerLayout marker_layout(std::span<const std::uint8_t> data) {
  Bytes bytes(data);
  return layout(bytes);
}

MarkerLayout marker_layout(const std::filesystem::path& path, const ProbeOptions& options) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Bytes bytes(fd.get(), size, &options);
  if (weights_beside(path) && is_versioned_openvino_ir(bytes)) {
    // An OpenVINO IR: what its names and metadata hold (an ONNX model's metadata, kept by the conversion)
    // names no other framework.
    MarkerLayout ir;
    ir.opaque.emplace_back(0, size);
    return ir;
  }
  return layout(bytes);
}

std::optional<ExternalTensors> onnx_external_tensors(const std::filesystem::path& path,
                                                     const ProbeOptions& options) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Bytes bytes(fd.get(), static_cast<std::uint64_t>(st.st_size), &options);
  ExternalData walk(bytes);
  ExternalTensors result;
  if (!walk.model(result.tensors)) {
    result.tensors.clear();
    result.unreadable = walk.unreadable().empty() ? "it cannot be read" : walk.unreadable();
  }
  return result;
}

std::vector<std::string> onnx_external_data_locations(const std::filesystem::path& path,
                                                      const ProbeOptions& options) {
  std::vector<std::string> locations;
  std::unordered_set<std::string> seen;
  if (const auto found = onnx_external_tensors(path, options))
    for (const ExternalTensor& tensor : found->tensors)
      if (seen.insert(tensor.location).second) locations.push_back(tensor.location);
  return locations;
}

}  // namespace ostrel::native
