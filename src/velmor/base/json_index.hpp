#pragma once
// A JSON text looked at where it lies: the span of every value and the members of every
// object, without building a Json. Made for lines a program wrote itself, read by the
// hundred thousand (ledger records): it takes strict JSON in printable ASCII and declines the
// rest (bytes beyond ASCII, raw control characters, NaN and the infinities, a key with an
// escape or DEL, nesting deeper than kMaxDepth), which the caller then reads with parse_json.
//
// Whatever it takes reads to the values parse_json gives for the same text: to_json() builds
// exactly that Json, and append_sorted() writes exactly dump_json_sorted() of it when the text
// already is in that form (the usual case for text dump_json wrote), else says it cannot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::base {

class JsonIndex {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, number, string, array, object };
  using Node = std::uint32_t;
  static constexpr Node kNone = 0xFFFFFFFFu;
  static constexpr int kMaxDepth = 64;

  // Indexes `text`, one JSON value with JSON white space around it, replacing what was
  // indexed before; the text must outlive the lookups. False when the text is no JSON or one
  // this index declines (see above); nothing is indexed then.
  bool assign(std::string_view text);

  // The top-level value.
  static constexpr Node root() { return 0; }
  Kind kind(Node node) const { return nodes_[node].kind; }
  // The value's own JSON text.
  std::string_view raw(Node node) const;

  // Members of an object and elements of an array, in text order.
  Node first(Node container) const { return nodes_[container].first; }
  Node next(Node node) const { return nodes_[node].next; }
  // How many members or elements a container has.
  std::uint32_t count(Node container) const { return nodes_[container].count; }
  // The key of an object member (keys hold no escapes).
  std::string_view key(Node member) const;
  // The value of the last member named `key` (as parse_json keeps the last of repeated keys),
  // kNone when there is none or `object` is no object.
  Node find(Node object, std::string_view key) const;
  // `find` when the value is a string, else kNone.
  Node find_string(Node object, std::string_view key) const;

  // A string's text, decoded.
  std::string text(Node string) const;
  // Whether a string's text is `expected`, without decoding when it has no escape.
  bool text_is(Node string, std::string_view expected) const;
  // The text between the quotes when the string has no escape; nullopt otherwise.
  std::optional<std::string_view> plain_text(Node string) const;
  // An integer within 64 bits, as as_int64(to_json(node)) gives it.
  std::optional<std::int64_t> int64(Node node) const;

  // The value as parse_json gives it.
  Json to_json(Node node) const;

  // Appends the compact text with the keys of every object sorted, as dump_json_sorted()
  // writes to_json(node), leaving out the member `skip` of `node` itself when it is an object.
  // False, with `out` as it was, when that text cannot be written from the indexed one (a
  // float, an escape dump_json writes otherwise, a repeated key); the caller then dumps the
  // Json.
  bool append_sorted(Node node, std::string& out,
                     std::optional<std::string_view> skip = std::nullopt) const;

 private:
  struct Entry {
    std::uint32_t begin = 0;  // raw value text [begin, end)
    std::uint32_t end = 0;
    std::uint32_t key_begin = 0;  // key text (without quotes) of an object member
    std::uint32_t key_size = 0;
    Node first = kNone;       // first child of a container
    Node next = kNone;        // next sibling
    std::uint32_t count = 0;  // children of a container
    Kind kind = Kind::null;
    bool escaped = false;   // a string with at least one escape
    bool canonical = true;  // written as dump_json would write it (scalars and keys)
  };

  bool value(int depth);
  bool string_at(std::size_t& pos, bool& escaped, bool& canonical) const;
  bool number();
  bool literal(std::string_view word, Kind kind);
  bool container(Kind kind, int depth);
  void skip_space();
  bool write_sorted(Node node, std::string& out, std::optional<std::string_view> skip) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Entry> nodes_;
  // Pending key of the member whose value is parsed next.
  std::uint32_t key_begin_ = 0;
  std::uint32_t key_size_ = 0;
};

}  // namespace velmor::base
