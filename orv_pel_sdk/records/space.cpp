/*
 * Reads one space, or a page of spaces, from a JSON answer. Both entry points decode the body with
 * their own reader, and both readers pass each space to the same shared one. That one reads five
 * leading texts, then the remaining members, handing the nested details to small readers that run
 * only when the value is not null. Members are addressed by their position in the key tables, so a
 * key's place and its case number must agree.
 */
#include "orv_pel_sdk/records/space.h"

#include "orv_pel_sdk/records/leading_texts.h"
#include "orv_pel_sdk/records/null_map.h"
#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kMetadataConfigurationKeys[] = {"KeyWordsMetadataKeys"};
constexpr pj::RecordSpec kMetadataConfiguration{"struct MetadataConfiguration",
                                                kMetadataConfigurationKeys};
constexpr std::string_view kIndexKeys[] = {"IndexEnabled", "MetadataConfiguration"};
constexpr pj::RecordSpec kIndex{"struct SpaceIndex", kIndexKeys};
constexpr std::string_view kQuotaKeys[] = {"Quota", "StorageSizeQuota", "QuotaBypass"};
constexpr pj::RecordSpec kQuota{"struct SpaceQuota", kQuotaKeys};
constexpr std::string_view kSourceKeys[] = {"SpaceID", "Name", "Description"};
constexpr pj::RecordSpec kSource{"struct SourceSpace", kSourceKeys};
constexpr std::string_view kRecycleKeys[] = {"Enabled", "TrashPrefix"};
constexpr pj::RecordSpec kRecycle{"struct RecycleBinInfo", kRecycleKeys};
constexpr std::string_view kUsageKeys[] = {"StorageSizeUsed"};
constexpr pj::RecordSpec kUsage{"struct SpaceUsageInfo", kUsageKeys};
constexpr std::string_view kSpaceKeys[] = {"InstanceID",  "SpaceID", "Name",        "DisplayName",
                                           "Description", "Meta",    "OwnerType",   "OwnerId",
                                           "SpaceIndex",  "Quota",   "SourceSpace", "RecycleBin",
                                           "Usage",       "Search",  "CreatedAt",   "UpdatedAt"};
// "Index" is a second name for position 8, "SpaceIndex". Both names fill one slot, so an object
// holding both fails with a duplicate field error that names "SpaceIndex", whichever came first.
constexpr pj::Alias kSpaceAliases[] = {{"Index", 8}};
// The zero mask means no member is required, so `{}` and `[]` read as a default space.
constexpr pj::RecordSpec kSpace{"struct SpaceInfo", kSpaceKeys, 0, {}, kSpaceAliases};
constexpr std::string_view kGetKeys[] = {"Space"};
// The mask 1 sets bit 0, which makes "Space" required; `{}` fails as a missing field and `[]` as
// invalid length 0.
constexpr pj::RecordSpec kGet{"struct GetSpaceOutput", kGetKeys, 1,
                              "struct GetSpaceOutput with 1 element"};
constexpr std::string_view kListKeys[] = {"Spaces", "NextMarker", "IsTruncated"};
constexpr pj::RecordSpec kList{"struct ListSpacesOutput", kListKeys};

bool read_metadata_configuration(pj::Reader& r, MetadataConfiguration& out) {
  // The table has a single key, so the index can only be 0 and is left unnamed.
  return pj::read_record(r, kMetadataConfiguration, [&](pj::Reader& r, std::size_t) {
    return pj::read_text_list(r, out.key_words_metadata_keys);
  });
}

bool read_index(pj::Reader& r, SpaceIndex& out) {
  return pj::read_record(r, kIndex, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_bool(r, out.index_enabled)
                  : pj::read_optional(r, out.metadata_configuration, read_metadata_configuration);
  });
}

bool read_quota(pj::Reader& r, SpaceQuota& out) {
  return pj::read_record(r, kQuota, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.quota);
      case 1:
        return pj::read_text(r, out.storage_size_quota);
      default:
        return pj::read_bool(r, out.quota_bypass);
    }
  });
}

bool read_source(pj::Reader& r, SourceSpace& out) {
  return pj::read_record(r, kSource, [&](pj::Reader& r, std::size_t i) {
    // All three members are texts, so the index only picks the target: 0 the id, 1 the name, 2 the
    // description.
    return pj::read_text(r, i == 0 ? out.space_id : i == 1 ? out.name : out.description);
  });
}

bool read_recycle(pj::Reader& r, RecycleBinInfo& out) {
  return pj::read_record(r, kRecycle, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_bool(r, out.enabled) : pj::read_text(r, out.trash_prefix);
  });
}

bool read_usage(pj::Reader& r, SpaceUsageInfo& out) {
  return pj::read_record(r, kUsage, [&](pj::Reader& r, std::size_t) {
    return pj::read_text(r, out.storage_size_used);
  });
}

// Only the keyed form; every value counts against the nesting budget.
bool read_search(pj::Reader& r, SpaceSearchInfo& out) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  // The other records also accept an array, with members by position. This one has no fixed
  // members to give positions to, so anything but an object is refused before the map reader runs,
  // and the error carries the record name.
  if (c != '{') return r.invalid_type("struct SpaceSearchInfo");
  return pj::read_map(r, [&out](pj::Reader& r, std::string key) {
    pj::Value v;
    if (!pj::read_value(r, v)) return false;
    // A plain insert would keep the first value of a repeated key; this overwrites it.
    out.fields.insert_or_assign(std::move(key), std::move(v));
    return true;
  });
}

bool read_get(pj::Reader& r, GetSpaceOutput& out) {
  return pj::read_record(
      r, kGet, [&](pj::Reader& r, std::size_t) { return SpaceInfo::read_json(r, out.space); });
}

bool read_list(pj::Reader& r, ListSpacesOutput& out) {
  // No member is required, so an empty object gives an empty page with no next marker.
  return pj::read_record(r, kList, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_list(r, out.spaces, SpaceInfo::read_json);
      case 1:
        return pj::read_text(r, out.next_marker);
      default:
        return pj::read_bool(r, out.is_truncated);
    }
  });
}

}  // namespace

bool SpaceInfo::read_json(pj::Reader& r, SpaceInfo& out) {
  using T = SpaceInfo;
  // The order must follow the first five entries of the space key table. The array's length also
  // sets where the switch below starts: five texts cover 0 to 4, so the first case is 5. Adding a
  // text here shifts that boundary.
  static constexpr std::string T::*kTexts[] = {&T::instance_id, &T::space_id, &T::name,
                                               &T::display_name, &T::description};
  return read_record_after_texts(r, kSpace, out, kTexts, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 5:
        return deserialize_null_as_empty_map(r, out.meta);
      case 6:
        return pj::read_text(r, out.owner_type);
      case 7:
        return pj::read_text(r, out.owner_id);
      case 8:
        // Null leaves this and the optional members below unset, while `{}` sets them to a record
        // of defaults: "Quota": null gives no quota, "Quota": {} an empty one.
        return pj::read_optional(r, out.space_index, read_index);
      case 9:
        return pj::read_optional(r, out.quota, read_quota);
      case 10:
        return pj::read_optional(r, out.source_space, read_source);
      case 11:
        return pj::read_optional(r, out.recycle_bin, read_recycle);
      case 12:
        return pj::read_optional(r, out.usage, read_usage);
      case 13:
        return pj::read_optional(r, out.search, read_search);
      case 14:
        return pj::read_i64(r, out.created_at);
      default:
        return pj::read_i64(r, out.updated_at);
    }
  });
}

pj::Result<GetSpaceOutput> GetSpaceOutput::from_json(std::string_view body) {
  return pj::decode<GetSpaceOutput>(body, read_get);
}

pj::Result<ListSpacesOutput> ListSpacesOutput::from_json(std::string_view body) {
  return pj::decode<ListSpacesOutput>(body, read_list);
}

}  // namespace orv_pel_sdk
