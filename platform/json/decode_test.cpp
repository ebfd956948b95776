/*
 * Pins down what the JSON record decoder accepts, the values it yields, and the text and position
 * of the errors it reports. Each record type here has a RecordSpec with an ordered key table and a
 * callback that is given a member index and reads that member. decode runs such a callback over a
 * body, and two helpers flatten the outcome to "ok" or the error text, so that long tables of
 * inputs can be compared as strings. Key tables, callback cases and array-form inputs share one
 * member order, so a change to one must be made in the others.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace platform::json {
namespace {

// A record exercising every kind: members 0..9.
struct Inner {
  std::string id;
};
// Members missing from the input keep these initialisers, which the tests on "{}" and on a short
// array rely on. kind and opt_kind hold an index into kKinds, not the variant's text.
struct Sample {
  std::string name;
  std::int64_t size = 0;
  bool flag = false;
  std::optional<std::string> opt;
  std::vector<std::int32_t> items;
  Inner inner;
  std::size_t kind = 0;
  std::optional<std::size_t> opt_kind;
  TextMap meta;
  // Unsigned, so it accepts 18446744073709551615, while size already refuses 9223372036854775808.
  std::uint64_t crc = 0;
};

constexpr std::string_view kInnerKeys[] = {"ID"};
constexpr RecordSpec kInner{"struct Inner", kInnerKeys};
// The position in this table is the index passed to the read_sample callback: "Name" is 0 and
// "Crc" is 9. The array form fills members in this same order.
constexpr std::string_view kSampleKeys[] = {"Name",  "Size", "Flag",    "Opt",  "Items",
                                            "Inner", "Kind", "OptKind", "Meta", "Crc"};
// The lower-case spelling leads to index 0 as well, so "name" followed by "Name" counts as a
// duplicate, and the error names the key from the main table whichever spelling came second.
constexpr Alias kSampleAliases[] = {{"name", 0}};
// The 0 marks no member as required, so both "{}" and "[]" decode.
constexpr RecordSpec kSample{"struct Sample", kSampleKeys, 0, {}, kSampleAliases};
// The order decides two things: the index stored for a variant, with "xns" giving 2, and the order
// in which the unknown variant error lists the names.
constexpr std::string_view kKinds[] = {"fns", "hns", "xns"};

bool read_inner(Reader& r, Inner& out) {
  // The table has a single key, so the index carries no information and is ignored.
  return read_record(r, kInner, [&](Reader& r, std::size_t) { return read_text(r, out.id); });
}

// Maps each member index to the reader for that member's type. Returning the reader's own result
// lets a failure inside a member stop the whole record with the error already set there.
bool read_sample(Reader& r, Sample& out) {
  return read_record(r, kSample, [&](Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return read_text(r, out.name);
      case 1:
        return read_i64(r, out.size);
      case 2:
        return read_bool(r, out.flag);
      case 3:
        return read_optional_text(r, out.opt);
      case 4:
        return read_list(r, out.items, read_i32);
      case 5:
        return read_inner(r, out.inner);
      case 6:
        return read_enum(r, kKinds, out.kind);
      case 7:
        // read_optional wants a callable taking just the reader and the target, so the lambda
        // supplies the variant table. Null is accepted here and leaves the member absent, whereas
        // the same null for "Kind" fails with "expected value".
        return read_optional(r, out.opt_kind,
                             [](Reader& r, std::size_t& k) { return read_enum(r, kKinds, k); });
      case 8:
        return read_text_map(r, out.meta);
      case 9:
        return read_u64(r, out.crc);
    }
    // The key table yields indexes 0 to 9, all of which return above; this line gives the lambda a
    // result on every path. A new key without a case would end up here with its value unread.
    return true;
  });
}

// A record with required members: "a" defaulted, "b" and "c" required.
struct Strict {
  std::string a;
  std::string b;
  std::uint16_t c = 0;
};
constexpr std::string_view kStrictKeys[] = {"a", "b", "c"};
// Bit i of the mask makes member i required: 0b110 sets bits 1 and 2, so "b" and "c" must be
// present and "a" may be left out. The last text is what the invalid length error says was
// expected.
constexpr RecordSpec kStrict{"struct Strict", kStrictKeys, 0b110, "struct Strict with 3 elements"};

bool read_strict(Reader& r, Strict& out) {
  return read_record(r, kStrict, [&](Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return read_text(r, out.a);
      case 1:
        return read_text(r, out.b);
      case 2:
        return read_u16(r, out.c);
    }
    return true;
  });
}

// Decodes the body as a Sample and reduces the outcome to one string. The decoded values are
// dropped, so a table row shows that an input is accepted, not what it produced; ValuesAndDefaults
// checks the contents.
std::string sample_error(std::string_view body) {
  auto res = decode<Sample>(body, read_sample);
  return res ? std::string("ok") : res.error().to_string();
}

std::string strict_error(std::string_view body) {
  auto res = decode<Strict>(body, read_strict);
  return res ? std::string("ok") : res.error().to_string();
}

// One table row. The views are built from C string literals, whose length ends at the first zero
// byte, so a body containing a raw NUL would need an explicit length.
struct Case {
  std::string_view body;
  std::string_view expected;  // "ok" or the error's display text
};

TEST(DecodeRules, ErrorTexts) {
  // Columns count bytes, not characters, and the C++ escapes in these literals must be resolved
  // before counting. For the body {"Name" 1} the brace is column 1, the key with its quotes takes
  // 2 to 7, the space is 8, and the 1 found in place of the colon is 9. An error about a complete
  // scalar of the wrong type points at its last byte instead, so null after {"Name": ends at
  // column 12.
  const Case cases[] = {
      // entry: whitespace, trailing data, EOF
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" {} \t\r\n", "ok"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"Name\"", "EOF while parsing an object at line 1 column 7"},
      {"{\"Name\":", "EOF while parsing a value at line 1 column 8"},
      {"{\"Name\" 1}", "expected `:` at line 1 column 9"},
      {"{\"Name\":\"a\" \"Size\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{\"Name\":\"a\",}", "trailing comma at line 1 column 13"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"Name\":\"a", "EOF while parsing a string at line 1 column 10"},
      {"{\"Name\":x}", "expected value at line 1 column 9"},
      // the record itself of the wrong kind
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      // keys: exact match, alias, duplicates (also after null and through an alias)
      {"{\"NAME\":5}", "ok"},
      {"{\"Name\":\"a\",\"Name\":\"a\"}", "duplicate field `Name` at line 1 column 18"},
      {"{\"Opt\":null,\"Opt\":\"x\"}", "duplicate field `Opt` at line 1 column 17"},
      {"{\"name\":\"a\",\"Name\":\"b\"}", "duplicate field `Name` at line 1 column 18"},
      {"{\"Name\":\"a\",\"name\":\"b\"}", "duplicate field `Name` at line 1 column 18"},
      // wrong types and null for non-optional members
      {"{\"Name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"Name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"Name\":[1]}", "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"Name\":{}}", "invalid type: map, expected a string at line 1 column 9"},
      {"{\"Flag\":\"true\"}",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {"{\"Flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"Items\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"Inner\":null}", "invalid type: null, expected struct Inner at line 1 column 13"},
      {"{\"Meta\":[]}", "invalid type: sequence, expected a map at line 1 column 9"},
      {"{\"Meta\":{\"a\":1}}", "invalid type: integer `1`, expected a string at line 1 column 14"},
      // integers: kinds, ranges, floats and strings
      {"{\"Size\":-9223372036854775808}", "ok"},
      {"{\"Size\":9223372036854775807}", "ok"},
      {"{\"Size\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {"{\"Size\":-9223372036854775809}",
       "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 28"},
      {"{\"Size\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
      {"{\"Size\":1.0}", "invalid type: floating point `1.0`, expected i64 at line 1 column 11"},
      {"{\"Size\":1e3}", "invalid type: floating point `1000.0`, expected i64 at line 1 column 11"},
      {"{\"Size\":-0}", "ok"},
      {"{\"Crc\":-0}", "ok"},
      {"{\"Size\":-0.0}", "invalid type: floating point `-0.0`, expected i64 at line 1 column 12"},
      {"{\"Size\":\"12\"}", "invalid type: string \"12\", expected i64 at line 1 column 12"},
      {"{\"Size\":01}", "invalid number at line 1 column 10"},
      {"{\"Size\":-}", "invalid number at line 1 column 10"},
      {"{\"Size\":1.}", "invalid number at line 1 column 11"},
      {"{\"Size\":1e999}", "number out of range at line 1 column 13"},
      {"{\"Crc\":18446744073709551615}", "ok"},
      {"{\"Crc\":18446744073709551616}",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 27"},
      {"{\"Crc\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"{\"Items\":[2147483647,-2147483648]}", "ok"},
      {"{\"Items\":[2147483648]}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {"{\"Items\":[-2147483649]}",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 21"},
      // lists
      {"{\"Items\":[1,]}", "trailing comma at line 1 column 13"},
      {"{\"Items\":[1 2]}", "expected `,` or `]` at line 1 column 13"},
      {"{\"Items\":[1", "EOF while parsing a list at line 1 column 11"},
      // enumerations
      {"{\"Kind\":\"hns\"}", "ok"},
      {"{\"Kind\":{\"hns\":null}}", "ok"},
      {"{\"Kind\":\"HNS\"}",
       "unknown variant `HNS`, expected one of `fns`, `hns`, `xns` at line 1 column 13"},
      {"{\"Kind\":null}", "expected value at line 1 column 9"},
      {"{\"Kind\":5}", "expected value at line 1 column 9"},
      {"{\"Kind\":[\"fns\"]}", "expected value at line 1 column 9"},
      {"{\"Kind\":{\"fns\":1}}", "invalid type: integer `1`, expected unit at line 1 column 16"},
      {"{\"Kind\":{\"fns\":null,\"x\":1}}", "expected value at line 1 column 20"},
      {"{\"Kind\":{5:null}}",
       "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {"{\"Kind\":{\"no\":null}}",
       "unknown variant `no`, expected one of `fns`, `hns`, `xns` at line 1 column 13"},
      {"{\"Kind\":{\"fns\":null", "EOF while parsing an object at line 1 column 19"},
      {"{\"OptKind\":null}", "ok"},
      {"{\"OptKind\":\"no\"}",
       "unknown variant `no`, expected one of `fns`, `hns`, `xns` at line 1 column 15"},
      // array form
      {"[]", "ok"},
      {"[\"n\",5,true,null,[1],[\"i\"],\"fns\",null,{},7]", "ok"},
      {"[\"n\",5,true,null,[1],[\"i\"],\"fns\",null,{},7,1]",
       "trailing characters at line 1 column 44"},
      {"[\"n\",5,true,null,[1],[\"i\"],\"fns\",null,{},7,]", "trailing comma at line 1 column 44"},
      {"[\"n\",]", "trailing comma at line 1 column 6"},
      {"[\"n\" 5]", "expected `,` or `]` at line 1 column 6"},
      {"[\"n\"", "EOF while parsing a list at line 1 column 4"},
      // skipped values: any depth, not bounded by the budget, still well-formed
      {"{\"x\":[[[[{\"a\":[1,2,{\"b\":null}]}]]]],\"Name\":\"n\"}", "ok"},
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}", "trailing comma at line 1 column 13"},
      {"{\"x\":{\"a\":tru}}", "expected ident at line 1 column 14"},
      {"{\"x\":[", "EOF while parsing a list at line 1 column 6"},
      // strings: escapes, surrogate pairs, UTF-8
      {"{\"Name\":\"a\\u00e9\\ud83d\\ude00\\n\"}", "ok"},
      {"{\"Name\":\"\\x\"}", "invalid escape at line 1 column 11"},
      {"{\"Name\":\"\\u12G4\"}", "invalid escape at line 1 column 14"},
      {"{\"Name\":\"\\ud83d\"}", "unexpected end of hex escape at line 1 column 16"},
      {"{\"Name\":\"\\ud83d\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"Name\":\"\\ude00\"}", "lone trailing surrogate in hex escape at line 1 column 15"},
      {"{\"Name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"Name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", "ok"},
      {"{\"Name\":\"\xC3\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"Name\":\"\xFF\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"Name\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"Name\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"Name\":\"\xE2\x82", "EOF while parsing a string at line 1 column 11"},
  };
  // A mismatch does not stop the loop, so one run lists every failing row, each identified by its
  // body.
  for (const Case& c : cases) {
    EXPECT_EQ(sample_error(c.body), c.expected) << c.body;
  }
}

// In the keyed form the first required member that is missing is named, in table order, so "{}"
// reports "b" and not "c". In the array form the number is the index of the first required member
// without an element: "[]" gives 1 rather than 0 because "a" has a default, and two elements give
// 2.
TEST(DecodeRules, RequiredMembersAndLengths) {
  const Case cases[] = {
      {"{\"b\":\"x\",\"c\":1}", "ok"},
      {"{}", "missing field `b` at line 1 column 2"},
      {"{\"c\":1}", "missing field `b` at line 1 column 7"},
      {"{\"b\":\"x\"}", "missing field `c` at line 1 column 9"},
      {"[]", "invalid length 1, expected struct Strict with 3 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 1, expected struct Strict with 3 elements at line 1 column 5"},
      {"[\"a\",\"b\"]",
       "invalid length 2, expected struct Strict with 3 elements at line 1 column 9"},
      {"[\"a\",\"b\",65535]", "ok"},
      {"[\"a\",\"b\",65536]", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"[\"a\",\"b\",-1]", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {"[\"a\",\"b\",80.5]",
       "invalid type: floating point `80.5`, expected u16 at line 1 column 13"},
      {"[\"a\",\"b\",1,2]", "trailing characters at line 1 column 12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strict_error(c.body), c.expected) << c.body;
  }
}

// Covers what the error tables cannot show: the decoded contents, the defaults that remain, and
// the effect of escapes on values and keys. The unknown key "more" is there to be skipped.
TEST(DecodeRules, ValuesAndDefaults) {
  auto s = decode<Sample>(
      R"({"Name":"a\"b","Size":-5,"Flag":true,"Opt":"o","Items":[1,2],"Inner":{"ID":"i"},)"
      R"("Kind":"xns","OptKind":{"hns":null},"Meta":{"k":"1","k":"2","j":"3"},"Crc":7,"more":{}})",
      read_sample);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->name, "a\"b");
  EXPECT_EQ(s->size, -5);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->opt, "o");
  EXPECT_EQ(s->items, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(s->inner.id, "i");
  // "xns" is the third entry of kKinds, hence 2. The object form {"hns":null} below it yields
  // index 1, just as the plain string "hns" would.
  EXPECT_EQ(s->kind, 2u);
  EXPECT_EQ(s->opt_kind, 1u);
  // A repeated key inside a text map is not an error as it is for a record: the later value wins,
  // so "k" ends as "2".
  EXPECT_EQ(s->meta, (TextMap{{"k", "2"}, {"j", "3"}}));
  EXPECT_EQ(s->crc, 7u);

  // The array form fills members in order; a null element makes an optional absent.
  auto a = decode<Sample>(R"(["n", 3, false, null, [], ["x"]])", read_sample);
  // Six elements are enough for ten members because none is required.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->size, 3);
  EXPECT_FALSE(a->opt);
  EXPECT_EQ(a->inner.id, "x");
  // Kind would be the seventh element, so it still has its initial value.
  EXPECT_EQ(a->kind, 0u);

  auto e = decode<Sample>("{}", read_sample);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "");
  EXPECT_FALSE(e->opt);
  EXPECT_FALSE(e->opt_kind);
  EXPECT_TRUE(e->items.empty());

  auto esc = decode<Sample>(R"({"Name":"\u00e9\ud83d\ude00\/\b\f\r\t\\"})", read_sample);
  ASSERT_TRUE(esc);
  // The first escape becomes the two bytes C3 A9. The surrogate pair joins into one code point and
  // becomes four bytes, not two sequences of three.
  EXPECT_EQ(esc->name, "\xC3\xA9\xF0\x9F\x98\x80/\b\f\r\t\\");
  // An escaped key still matches.
  auto key = decode<Sample>(R"({"N\u0061me":"v"})", read_sample);
  // Keys are compared after decoding; the escape in the middle stands for the letter a.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->name, "v");
}

// `depth` arrays nested inside the "Items" member of a keyed record.
std::string nested(std::string_view key, int depth) {
  // With key "x" and depth 2 this gives {"x":[[]]}, so the opening brackets start at column 6.
  return "{\"" + std::string(key) + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Holds nothing, because the recursion test asks only whether reading succeeds.
struct Deep {};
constexpr std::string_view kDeepKeys[] = {"x"};
constexpr RecordSpec kDeep{"struct Deep", kDeepKeys};

// Nested lists of any depth, each read through read_list.
bool read_nested_lists(Reader& r, int&) {
  // The function passes itself as the element reader, so every inner list is read by one more call
  // to it. The int elements merely satisfy the signature and are never assigned; an empty list
  // ends the recursion.
  std::vector<int> inner;
  return read_list(r, inner, read_nested_lists);
}

bool read_deep(Reader& r, Deep&) {
  return read_record(r, kDeep, [](Reader& r, std::size_t) {
    int unused = 0;
    return read_nested_lists(r, unused);
  });
}

TEST(DecodeRules, RecursionLimit) {
  // The record takes one unit; 126 lists more make 127 containers open at once.
  EXPECT_TRUE(decode<Deep>(nested("x", 126), read_deep));
  // The text before the first bracket is five bytes long, so the 127th bracket, the one that would
  // open a 128th container, is at column 5 + 127 = 132.
  auto err = decode<Deep>(nested("x", 127), read_deep);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "recursion limit exceeded at line 1 column 132");
  // Unknown keys are skipped without the budget, however deep.
  EXPECT_TRUE(decode<Deep>(nested("unknown", 100000), read_deep));
}

// The wording depends on the count: a lone name, two joined by "or", and from three on a comma
// list introduced by "one of".
TEST(DecodeRules, ExpectedVariantTexts) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(expected_variants(one), "`a`");
  EXPECT_EQ(expected_variants(two), "`a` or `b`");
  EXPECT_EQ(expected_variants(three), "one of `a`, `b`, `c`");
}

TEST(DecodeRules, ColumnConventionIsTheOneBasedColumnOfTheLastByteRead) {
  // The offending byte "x" is the third byte of line 2.
  auto err = decode<Sample>("{}\n  x", read_sample);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().line, 2u);
  EXPECT_EQ(err.error().column, 3u);
  // At the end of the input: the length of the last line.
  err = decode<Sample>("{\"Name\":\n  ", read_sample);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "EOF while parsing a value at line 2 column 2");
  // A value of the wrong kind: its last byte.
  err = decode<Sample>("{\"Size\": \"abc\"}", read_sample);
  ASSERT_FALSE(err);
  // The opening quote is column 10 and the closing one 14; the error comes after the whole string
  // has been read.
  EXPECT_EQ(err.error().column, 14u);
}

// A page's list reads what read_list reads, and is sized once from its first
// element: never beyond the guess's cap, however short that element is.
TEST(DecodeRules, PageListsReadAsListsWithBoundedRoom) {
  // Builds 5001 elements in about ten thousand bytes, enough for the reserved room to matter while
  // the contents must stay the same.
  std::string many = "[1";
  for (int i = 0; i < 5000; ++i) many += ",2";
  many += "]";
  for (const std::string& text :
       {std::string("[]"), std::string("[7]"), std::string("[10, 20, 30]"), many}) {
    Reader r(text);
    std::vector<std::int32_t> out;
    ASSERT_TRUE(read_page_list(r, out, read_i32)) << text.substr(0, 20);
    // A second reader is needed because the first has already moved past the list.
    Reader again(text);
    std::vector<std::int32_t> listed;
    ASSERT_TRUE(read_list(again, listed, read_i32));
    EXPECT_EQ(out, listed) << text.substr(0, 20);
  }
  // A one-byte first element before a long rest reserves at most the cap.
  const std::string text = "[1" + std::string(1 << 20, ' ') + "]";
  Reader r(text);
  std::vector<std::int32_t> out;
  ASSERT_TRUE(read_page_list(r, out, read_i32));
  EXPECT_EQ(out, std::vector<std::int32_t>{1});
  // The megabyte of spaces makes the rest of the input look huge next to a one-byte element. The
  // bound allows the cap plus the element already read.
  EXPECT_LE(out.capacity(), 1 + kMaxPageGuess);
  // A failing element fails the list.
  Reader bad("[1, \"x\"]");
  EXPECT_FALSE(read_page_list(bad, out, read_i32));
}

}  // namespace
}  // namespace platform::json
