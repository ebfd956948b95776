/*
 * Converts an unfinished upload to a compact JSON record and back. Encoding walks the upload
 * through nested write functions that stop at the first writer failure. Decoding has two stages:
 * the text is first parsed strictly into plain field structs, then the values are checked in a
 * fixed order and moved into a PendingUpload. The key arrays tie the reading side together: a
 * name's position is its switch case, its bit in the required mask and its place in the positional
 * form, so these must change together.
 */
#include "kivnativeclient_jni/kiv_client/pending_upload_record.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "kivnativeclient_jni/kiv_client/result_maps.h"
#include "platform/json/decode.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;
namespace json = platform::json;
using core::write_stream::PendingUpload;

// Every failure of the parsing stage is reported with this one text; the more detailed reasons
// given to r.fail do not reach the caller.
constexpr std::string_view kInvalid = "invalid pending upload record";

// --- Writing

#define KIV_TRY(expr)          \
  do {                         \
    if (!(expr)) return false; \
  } while (false)

// An absent value is written as null instead of being left out, which keeps it distinct from an
// empty text.
bool write_optional_text(json::Writer& w, const std::optional<std::string>& value) {
  return value ? bool(w.string(*value)) : bool(w.null());
}

// The four shapes are null, "Kiv", {"Kms":"id"} and {"Customize":["key","md5"]}; read_sse must
// accept each of them.
bool write_sse(json::Writer& w, const std::optional<core::Sse>& sse) {
  if (!sse) return bool(w.null());
  if (std::holds_alternative<core::SseKiv>(*sse)) return bool(w.string("Kiv"));
  KIV_TRY(w.begin_object());
  if (const auto* kms = std::get_if<core::SseKms>(&*sse)) {
    KIV_TRY(w.key("Kms") && w.string(kms->key_id));
  } else {
    // std::get throws when the variant holds something else, so a further alternative needs its
    // own branch here and in read_sse.
    const auto& custom = std::get<core::SseCustomize>(*sse);
    KIV_TRY(w.key("Customize") && w.begin_array() && w.string(custom.key) &&
            w.string(custom.key_md5) && w.end_array());
  }
  return bool(w.end_object());
}

// Members follow the order of kWriteKeys. The reader takes keyed members in any order, but the
// output bytes depend on this one.
bool write_options(json::Writer& w, const core::WriteOptions& o) {
  KIV_TRY(w.begin_object());
  KIV_TRY(w.key("content_type") && write_optional_text(w, o.content_type));
  KIV_TRY(w.key("storage_class") && write_optional_text(w, o.storage_class));
  KIV_TRY(w.key("forbid_overwrite") && w.boolean(o.forbid_overwrite));
  KIV_TRY(w.key("if_match") && write_optional_text(w, o.if_match));
  KIV_TRY(w.key("website_redirect_location") &&
          write_optional_text(w, o.website_redirect_location));
  KIV_TRY(w.key("write_part_size") &&
          (o.write_part_size ? bool(w.int64(*o.write_part_size)) : bool(w.null())));
  KIV_TRY(w.key("sse") && write_sse(w, o.sse));
  KIV_TRY(w.key("canned_acl") && write_optional_text(w, o.canned_acl));
  return bool(w.end_object());
}

// Missing metadata becomes null, while metadata with only empty texts becomes a full object, so
// the two stay apart after decoding.
bool write_meta(json::Writer& w, const std::optional<core::ObjectMeta>& meta) {
  if (!meta) return bool(w.null());
  KIV_TRY(w.begin_object());
  KIV_TRY(w.key("cache_control") && w.string(meta->cache_control));
  KIV_TRY(w.key("content_disposition") && w.string(meta->content_disposition));
  KIV_TRY(w.key("content_encoding") && w.string(meta->content_encoding));
  KIV_TRY(w.key("content_language") && w.string(meta->content_language));
  KIV_TRY(w.key("content_type") && w.string(meta->content_type));
  // The time is written in UTC whatever offset it was read with: 08:00:00+08:00 comes back as
  // 00:00:00+00:00.
  KIV_TRY(w.key("expires") &&
          (meta->expires ? bool(w.string(format_utc_time(*meta->expires))) : bool(w.null())));
  KIV_TRY(w.key("meta") && w.begin_object());
  for (const auto& [name, value] : meta->meta) KIV_TRY(w.key(name) && w.string(value));
  KIV_TRY(w.end_object());
  KIV_TRY(w.key("metadata_directive") &&
          (meta->metadata_directive ? bool(w.string(core::to_text(*meta->metadata_directive)))
                                    : bool(w.null())));
  return bool(w.end_object());
}

// The version written here must equal the one decode_pending_upload accepts, or new records could
// not be read back.
bool write_record(json::Writer& w, const PendingUpload& p) {
  KIV_TRY(w.begin_object());
  KIV_TRY(w.key("version") && w.uint64(1));
  KIV_TRY(w.key("bucket") && w.string(p.bucket));
  KIV_TRY(w.key("key") && w.string(p.key));
  KIV_TRY(w.key("upload_id") && w.string(p.upload_id));
  KIV_TRY(w.key("uploaded_parts") && w.begin_array());
  // Each part is a two-element array [number, etag], in the order held by the upload; nothing is
  // sorted here.
  for (const auto& [number, etag] : p.uploaded_parts)
    KIV_TRY(w.begin_array() && w.int64(number) && w.string(etag) && w.end_array());
  KIV_TRY(w.end_array());
  KIV_TRY(w.key("size") && w.int64(p.size));
  // Decimal text keeps all 64 bits even in JSON readers that hold numbers as doubles, which are
  // exact only up to 2^53. The decoder accepts no bare number here.
  KIV_TRY(w.key("crc64") && (p.crc64 ? bool(w.string(std::to_string(*p.crc64))) : bool(w.null())));
  KIV_TRY(w.key("write") && write_options(w, p.write));
  KIV_TRY(w.key("meta") && write_meta(w, p.meta));
  KIV_TRY(w.key("idempotent_id") && w.string(p.idempotent_id));
  return bool(w.end_object());
}

// --- Reading: objects in keyed or positional form, no unknown or repeated
// member, every required member present.

template <class F>
bool read_strict_record(json::Reader& r, std::span<const std::string_view> keys,
                        std::uint64_t required, F&& member) {
  // The first character selects the form. In both forms member(r, i) receives the position of the
  // value in keys and must consume exactly that value. Bit i of required and of seen stands for
  // keys[i], so a record can have at most 64 keys.
  char c = 0;
  if (!r.peek_value(c)) return false;
  // The positional form needs one element for each key, so the required mask is not consulted; an
  // optional member is given as null instead of being dropped.
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    bool has = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!r.next_element(first, has)) return false;
      if (!has) return r.fail("too few elements");
      if (!member(r, i)) return false;
    }
    // Elements beyond the last key are refused here, so a longer array does not pass as a valid
    // record.
    if (!r.end_fixed_array()) return false;
    r.leave();
    return true;
  }
  if (c != '{') return r.invalid_type("a record");
  std::uint64_t seen = 0;
  const bool read = json::read_map(r, [&](json::Reader& r, std::string key) {
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found == keys.end()) return r.fail("unknown member");
    const auto index = static_cast<std::size_t>(found - keys.begin());
    // The bit is tested before the value is read, so a second occurrence fails instead of
    // overwriting the first.
    if (seen & (1ULL << index)) return r.fail("repeated member");
    seen |= 1ULL << index;
    return member(r, index);
  });
  if (!read) return false;
  // This can only be judged after the whole object is read, since keyed members may come in any
  // order.
  if ((seen & required) != required) return r.fail("missing member");
  return true;
}

// Null leaves out unset. The variant without data may be given as the text "Kiv" or as
// {"Kiv":null}; the other two need the object form.
bool read_sse(json::Reader& r, std::optional<core::Sse>& out) {
  bool is_null = false;
  if (!json::read_null_if_next(r, is_null)) return false;
  if (is_null) return true;
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c == '"') {
    std::string text;
    if (!json::read_text(r, text)) return false;
    // A bare "Kms" ends here too, because that variant cannot exist without its key id.
    if (text != "Kiv") return r.fail("unknown variant");
    out = core::SseKiv{};
    return true;
  }
  // Counts variants so that an object naming two of them fails on the second, and an empty object
  // fails after the loop.
  int members = 0;
  const bool read = json::read_map(r, [&](json::Reader& r, std::string name) {
    if (++members > 1) return r.fail("more than one variant");
    if (name == "Kiv") {
      bool null_value = false;
      if (!json::read_null_if_next(r, null_value)) return false;
      if (!null_value) return r.fail("Kiv carries nothing");
      out = core::SseKiv{};
      return true;
    }
    if (name == "Kms") {
      std::string id;
      if (!json::read_text(r, id)) return false;
      out = core::SseKms{std::move(id)};
      return true;
    }
    if (name == "Customize") {
      std::vector<std::string> texts;
      if (!json::read_text_list(r, texts)) return false;
      if (texts.size() != 2) return r.fail("Customize holds two texts");
      out = core::SseCustomize{std::move(texts[0]), std::move(texts[1])};
      return true;
    }
    return r.fail("unknown variant");
  });
  if (!read) return false;
  if (members != 1) return r.fail("no variant");
  return true;
}

// The order is the positional form and the case numbering in read_write_options; inserting a name
// in the middle shifts both, and the required bit as well.
constexpr std::array<std::string_view, 8> kWriteKeys = {
    "content_type",    "storage_class", "forbid_overwrite", "if_match", "website_redirect_location",
    "write_part_size", "sse",           "canned_acl"};

bool read_write_options(json::Reader& r, core::WriteOptions& o) {
  // Only bit 2, forbid_overwrite, is required; the other members may be missing and then keep
  // their defaults.
  return read_strict_record(r, kWriteKeys, 1ULL << 2, [&](json::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return json::read_optional_text(r, o.content_type);
      case 1:
        return json::read_optional_text(r, o.storage_class);
      case 2:
        return json::read_bool(r, o.forbid_overwrite);
      case 3:
        return json::read_optional_text(r, o.if_match);
      case 4:
        return json::read_optional_text(r, o.website_redirect_location);
      case 5:
        return json::read_optional(r, o.write_part_size, json::read_i64);
      case 6:
        return read_sse(r, o.sse);
      default:
        return json::read_optional_text(r, o.canned_acl);
    }
  });
}

// The metadata as read, before its texts are checked.
struct MetaFields {
  std::string cache_control, content_disposition, content_encoding, content_language, content_type;
  // Kept as text so that a malformed time gets its own message from decode_pending_upload rather
  // than the general one for an unreadable record.
  std::optional<std::string> expires;
  json::TextMap meta;
  std::optional<std::string> metadata_directive;
};

constexpr std::array<std::string_view, 8> kMetaKeys = {"cache_control",
                                                       "content_disposition",
                                                       "content_encoding",
                                                       "content_language",
                                                       "content_type",
                                                       "expires",
                                                       "meta",
                                                       "metadata_directive"};

bool read_meta(json::Reader& r, std::optional<MetaFields>& out) {
  return json::read_optional(r, out, [](json::Reader& r, MetaFields& m) {
    // The mask sets bits 0 to 4 and 6, so the five header texts and meta must be present; expires
    // (5) and metadata_directive (7) may be missing.
    return read_strict_record(r, kMetaKeys, 0b01011111, [&](json::Reader& r, std::size_t i) {
      switch (i) {
        case 0:
          return json::read_text(r, m.cache_control);
        case 1:
          return json::read_text(r, m.content_disposition);
        case 2:
          return json::read_text(r, m.content_encoding);
        case 3:
          return json::read_text(r, m.content_language);
        case 4:
          return json::read_text(r, m.content_type);
        case 5:
          return json::read_optional_text(r, m.expires);
        case 6:
          return json::read_text_map(r, m.meta);
        default:
          return json::read_optional_text(r, m.metadata_directive);
      }
    });
  });
}

// Holds values that have the right JSON type but may still break the record's rules, such as a
// negative size or a repeated part number.
struct RecordFields {
  // The 32-bit type already limits the version: -1 and 4294967296 fail in parsing, while 2 parses
  // and is then refused as unsupported.
  std::uint32_t version = 0;
  std::string bucket, key, upload_id;
  std::vector<std::pair<std::int64_t, std::string>> parts;
  std::int64_t size = 0;
  std::optional<std::string> crc64;
  core::WriteOptions write;
  std::optional<MetaFields> meta;
  std::string idempotent_id;
};

constexpr std::array<std::string_view, 10> kRecordKeys = {
    "version", "bucket", "key",   "upload_id", "uploaded_parts",
    "size",    "crc64",  "write", "meta",      "idempotent_id"};

// Accepts exactly [number, etag]. The number's range, its uniqueness and an empty etag are judged
// later, once all parts are known.
bool read_part(json::Reader& r, std::pair<std::int64_t, std::string>& part) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c != '[') return r.invalid_type("a part");
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  bool has = false;
  if (!r.next_element(first, has) || !has || !json::read_i64(r, part.first)) return false;
  if (!r.next_element(first, has) || !has || !json::read_text(r, part.second)) return false;
  if (!r.end_fixed_array()) return false;
  r.leave();
  return true;
}

bool read_record(json::Reader& r, RecordFields& f) {
  // The mask sets bits 0 to 5, 7 and 9, leaving crc64 (6) and meta (8) optional.
  return read_strict_record(r, kRecordKeys, 0b1010111111, [&](json::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return json::read_u32(r, f.version);
      case 1:
        return json::read_text(r, f.bucket);
      case 2:
        return json::read_text(r, f.key);
      case 3:
        return json::read_text(r, f.upload_id);
      case 4:
        return json::read_list(r, f.parts, read_part);
      case 5:
        return json::read_i64(r, f.size);
      case 6:
        return json::read_optional_text(r, f.crc64);
      case 7:
        return read_write_options(r, f.write);
      case 8:
        return read_meta(r, f.meta);
      default:
        return json::read_text(r, f.idempotent_id);
    }
  });
}

// An optional plus sign, then one or more digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_checksum(std::string_view text) {
  // Only one sign is dropped, so "+7" gives 7 while "+" and "++7" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly 2^64 - 1 and passes; digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Only serialises; the rules of decode_pending_upload are not applied, so an upload with a
// repeated part number encodes but is refused when read back. Text written before a failure is
// dropped.
std::expected<std::string, std::string> encode_pending_upload(const PendingUpload& pending) {
  std::string out;
  json::Writer writer(out);
  if (!write_record(writer, pending)) return std::unexpected("cannot encode pending upload record");
  return out;
}

// The first failing check decides the message, so moving a check changes what callers see for a
// record with several faults.
std::expected<PendingUpload, std::string> decode_pending_upload(
    std::span<const std::uint8_t> record) {
  // A view over the caller's bytes, which must stay alive during the call; the parsed fields own
  // their strings.
  const std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  auto fields = json::decode<RecordFields>(text, read_record);
  if (!fields) return std::unexpected(std::string(kInvalid));
  // Comes before the value checks, so version 2 with an empty bucket reports the version. The
  // shape is checked earlier still: a version 2 record with an unknown member gets the general
  // message.
  if (fields->version != 1) return std::unexpected("unsupported pending upload record version");
  if (fields->bucket.empty() || fields->key.empty() || fields->size < 0)
    return std::unexpected("invalid pending upload identity or size");
  // Without an upload ID the record may only describe an upload with no data: size 0 and no parts.
  if (fields->upload_id.empty() && (fields->size != 0 || !fields->parts.empty()))
    return std::unexpected("nonempty pending upload requires an upload ID");
  // The reverse also holds: an upload ID without parts is refused, even at size 0.
  if (!fields->upload_id.empty() && fields->parts.empty())
    return std::unexpected("multipart pending upload requires parts");
  // Numbers must be at least 1 and unique, but may have gaps and come in any order: 2 then 1
  // passes and keeps that order.
  std::set<std::int64_t> numbers;
  for (const auto& [number, etag] : fields->parts) {
    if (number < 1 || !numbers.insert(number).second || etag.empty())
      return std::unexpected("invalid pending upload part sequence");
  }
  PendingUpload pending;
  if (fields->crc64) {
    // A missing checksum is fine, but one that is present and unreadable must fail rather than
    // turn into a missing one.
    pending.crc64 = parse_checksum(*fields->crc64);
    if (!pending.crc64) return std::unexpected("invalid pending upload checksum");
  }
  // From here on values are moved out of fields, so later checks must not read a member that has
  // already been moved.
  pending.write = std::move(fields->write);
  if (fields->meta) {
    auto& m = *fields->meta;
    core::ObjectMeta meta;
    meta.cache_control = std::move(m.cache_control);
    meta.content_disposition = std::move(m.content_disposition);
    meta.content_encoding = std::move(m.content_encoding);
    meta.content_language = std::move(m.content_language);
    meta.content_type = std::move(m.content_type);
    if (m.expires) {
      auto expires = platform::time::parse_rfc3339(*m.expires);
      if (!expires) return std::unexpected("invalid pending metadata expiration");
      meta.expires = *expires;
    }
    meta.meta = std::map<std::string, std::string>(m.meta.begin(), m.meta.end());
    if (m.metadata_directive) {
      // An unknown text yields no value and is refused on the next line, so it is not confused
      // with an absent directive.
      meta.metadata_directive = core::metadata_directive_from_text(*m.metadata_directive);
      if (!meta.metadata_directive) return std::unexpected("invalid pending metadata directive");
    }
    pending.meta = std::move(meta);
  }
  pending.bucket = std::move(fields->bucket);
  pending.key = std::move(fields->key);
  pending.uploaded_parts = std::move(fields->parts);
  pending.idempotent_id = std::move(fields->idempotent_id);
  pending.upload_id = std::move(fields->upload_id);
  pending.size = fields->size;
  return pending;
}

}  // namespace kivnativeclient_jni::kiv_client
