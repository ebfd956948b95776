/*
 * Decodes a bucket listing from JSON into ListBucketsOutput. The entry point hands the body to
 * read_output, which fills the bucket list through read_bucket and leaves the owner to Owner's own
 * reader. Key tables drive the work: a key's index picks the member to fill, so tables and lambdas
 * must keep the same order.
 */
#include "orv_kiv_sdk/records/buckets.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

// The order must match the values of BucketType, since read_bucket casts the index found here
// straight to the enum.
constexpr std::string_view kBucketTypeTexts[] = {"fns", "hns"};
constexpr std::string_view kBucketKeys[] = {
    "CreationDate",     "Name",        "Location",  "ExtranetEndpoint",
    "IntranetEndpoint", "ProjectName", "BucketType"};
constexpr pj::RecordSpec kBucket{"struct ListedBucket", kBucketKeys};
constexpr std::string_view kOutputKeys[] = {"Buckets", "Owner"};
constexpr pj::RecordSpec kOutput{"struct ListBucketsOutput", kOutputKeys};

bool read_bucket(pj::Reader& r, ListedBucket& out) {
  return pj::read_record(r, kBucket, [&](pj::Reader& r, std::size_t i) {
    std::string* texts[] = {&out.creation_date,     &out.name,
                            &out.location,          &out.extranet_endpoint,
                            &out.intranet_endpoint, &out.project_name};
    // Indexes 0 to 5 are texts and 6 is BucketType. A new text key has to go before BucketType,
    // with its pointer and this limit changed too.
    if (i < 6) return pj::read_text(r, *texts[i]);
    std::size_t kind = 0;
    if (!pj::read_enum(r, kBucketTypeTexts, kind)) return false;
    out.bucket_type = static_cast<BucketType>(kind);
    return true;
  });
}

bool read_output(pj::Reader& r, ListBucketsOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_list(r, out.buckets, read_bucket) : Owner::read_json(r, out.owner);
  });
}

}  // namespace

pj::Result<ListBucketsOutput> ListBucketsOutput::from_json(std::string_view body) {
  return pj::decode<ListBucketsOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
