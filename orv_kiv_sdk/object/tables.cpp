/*
 * Holds the SDK's fixed lists of operation names, header names, region endpoints and hosts as
 * constant arrays and wraps each one in a StaticTextMap for lookup. The maps keep spans over the
 * arrays, so a hash map comes into being only when a table is first searched. Tables used as sets
 * leave the value empty; the two region tables map to URLs.
 */
#include "orv_kiv_sdk/object/tables.h"

#include <array>

namespace orv_kiv_sdk::object {
namespace {

constexpr std::array<TextPair, 10> kNonIdempotent = {{
    {"CreateBucket", ""},
    {"DeleteBucket", ""},
    {"CreateMultipartUpload", ""},
    {"CompleteMultipartUpload", ""},
    {"AbortMultipartUpload", ""},
    {"AppendObject", ""},
    {"ModifyObject", ""},
    {"RenameObject", ""},
    {"PutFetchTask", ""},
    {"RestoreObject", ""},
}};

constexpr std::array<TextPair, 4> kStreamBody = {{
    {"AppendObject", ""},
    {"PutObject", ""},
    {"UploadPart", ""},
    {"ModifyObject", ""},
}};

// The four names of kStreamBody, each also in a FromBuffer and a FromFile form: 4 x 3 = 12
// entries.
constexpr std::array<TextPair, 12> kUpload = {{
    {"AppendObject", ""},
    {"AppendObjectFromBuffer", ""},
    {"AppendObjectFromFile", ""},
    {"PutObject", ""},
    {"PutObjectFromFile", ""},
    {"PutObjectFromBuffer", ""},
    {"UploadPart", ""},
    {"UploadPartFromFile", ""},
    {"UploadPartFromBuffer", ""},
    {"ModifyObject", ""},
    {"ModifyObjectFromBuffer", ""},
    {"ModifyObjectFromFile", ""},
}};

// UploadPart and ModifyObject are absent because neither creates an object; for a multipart upload
// the type goes with CreateMultipartUpload.
constexpr std::array<TextPair, 10> kAutoContentType = {{
    {"CreateMultipartUpload", ""},
    {"AppendObject", ""},
    {"AppendObjectFromBuffer", ""},
    {"AppendObjectFromFile", ""},
    {"PutObject", ""},
    {"PutObjectFromFile", ""},
    {"PutObjectFromBuffer", ""},
    {"FetchObject", ""},
    {"PutFetchTask", ""},
    {"PutSymlink", ""},
}};

// Lookup is case-sensitive, so a header name has to be lowered before it is searched here: "host"
// is found, "Host" is not.
constexpr std::array<TextPair, 8> kReservedHeaders = {{
    {"content-length", ""},
    {"host", ""},
    {"connection", ""},
    {"x-kiv-date", ""},
    {"range", ""},
    {"transfer-encoding", ""},
    {"authorization", ""},
    {"date", ""},
}};

// The service's host names are deployment settings; the built-in regions point
// at placeholder hosts under a reserved example domain.
constexpr std::array<TextPair, 6> kRegionEndpoints = {{
    {"cn-beijing", "https://kiv-cn-beijing.orvane-kiv.example"},
    {"cn-shanghai", "https://kiv-cn-shanghai.orvane-kiv.example"},
    {"cn-guangzhou", "https://kiv-cn-guangzhou.orvane-kiv.example"},
    {"cn-hongkong", "https://kiv-cn-hongkong.orvane-kiv.example"},
    {"ap-southeast-1", "https://kiv-ap-southeast-1.orvane-kiv.example"},
    {"ap-southeast-3", "https://kiv-ap-southeast-3.orvane-kiv.example"},
}};

// Covers the same six regions as kRegionEndpoints. A region added to one table belongs in the
// other too, since the tests look up each region in both.
constexpr std::array<TextPair, 6> kRegionControlEndpoints = {{
    {"cn-beijing", "https://kiv-control-cn-beijing.orvane-kiv.example"},
    {"cn-shanghai", "https://kiv-control-cn-shanghai.orvane-kiv.example"},
    {"cn-guangzhou", "https://kiv-control-cn-guangzhou.orvane-kiv.example"},
    {"cn-hongkong", "https://kiv-control-cn-hongkong.orvane-kiv.example"},
    {"ap-southeast-1", "https://kiv-control-ap-southeast-1.orvane-kiv.example"},
    {"ap-southeast-3", "https://kiv-control-ap-southeast-3.orvane-kiv.example"},
}};

// Bare host names without a scheme, so a URL has to be cut down to its host before the lookup.
// Seven names, each public and internal, make 14; cn-beijing2 is listed here though neither region
// table has it.
constexpr std::array<TextPair, 14> kS3CompatibleHosts = {{
    {"kiv-s3-cn-beijing.orvane-kiv.example", ""},
    {"kiv-s3-cn-beijing.internal.orvane-kiv.example", ""},
    {"kiv-s3-cn-guangzhou.orvane-kiv.example", ""},
    {"kiv-s3-cn-guangzhou.internal.orvane-kiv.example", ""},
    {"kiv-s3-cn-shanghai.orvane-kiv.example", ""},
    {"kiv-s3-cn-shanghai.internal.orvane-kiv.example", ""},
    {"kiv-s3-cn-beijing2.orvane-kiv.example", ""},
    {"kiv-s3-cn-beijing2.internal.orvane-kiv.example", ""},
    {"kiv-s3-cn-hongkong.orvane-kiv.example", ""},
    {"kiv-s3-cn-hongkong.internal.orvane-kiv.example", ""},
    {"kiv-s3-ap-southeast-1.orvane-kiv.example", ""},
    {"kiv-s3-ap-southeast-1.internal.orvane-kiv.example", ""},
    {"kiv-s3-ap-southeast-3.orvane-kiv.example", ""},
    {"kiv-s3-ap-southeast-3.internal.orvane-kiv.example", ""},
}};

}  // namespace

// The constexpr constructor over a constexpr array lets these objects be initialized at compile
// time, so static initializers in other files may already use them.
const StaticTextMap NON_IDEMPOTENT_OPERATIONS{kNonIdempotent};
const StaticTextMap STREAM_BODY_OPERATIONS{kStreamBody};
const StaticTextMap UPLOAD_OPERATIONS{kUpload};
const StaticTextMap AUTO_CONTENT_TYPE_OPERATIONS{kAutoContentType};
const StaticTextMap RESERVED_HEADERS{kReservedHeaders};
const StaticTextMap REGION_ENDPOINTS{kRegionEndpoints};
const StaticTextMap REGION_CONTROL_ENDPOINTS{kRegionControlEndpoints};
const StaticTextMap S3_COMPATIBLE_HOSTS{kS3CompatibleHosts};

}  // namespace orv_kiv_sdk::object
