// The describe step every public-cloud input runs once before its first
// attempt (name the operation, check key and bucket), the base records of the
// inputs, and the placeholder translator of the request loop's empty slot.
#pragma once

#include <string>
#include <string_view>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "platform/text/trim.h"

namespace orv_kiv_sdk {

// Generic options, bucket and key: the start of every object-level input.
struct ObjectInputBase : GenericOptions {
  std::string bucket;
  std::string key;
};

// Generic options and bucket: the start of every bucket-level input.
struct BucketInputBase : GenericOptions {
  std::string bucket;
};

// The type the request loop names for a slot it never fills; every step fails.
struct MockAsyncInputTranslator {
  static constexpr std::string_view kOperation = "MockAsyncInputTranslator";

  KivResult<std::string_view> bucket() const;
  // Never fails: the bucket step's error is dropped and no bucket is checked.
  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans() const;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::internal {

// An object-level input: an empty key fails first ("invalid object name"); then,
// unless the domain already addresses the bucket, the trimmed bucket is checked.
KivResult<InputDescription> describe_object(std::string_view operation, std::string_view bucket,
                                            std::string_view key, bool is_custom_domain);
// A bucket-level input: the bucket check only; the key is empty.
KivResult<InputDescription> describe_bucket(std::string_view operation, std::string_view bucket,
                                            bool is_custom_domain);

// The errors of the default steps an input does not implement.
KivError missing_key_error();    // "invoke InputDescriptor.key"
KivError missing_trans_error();  // "invoke InputTranslator.trans"

// An object-level input at its defaults with the bucket and key set.
template <class Input>
Input make_object_input(std::string bucket, std::string key) {
  Input input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  return input;
}

// A fresh record of one attempt: trimmed bucket, the key unchanged, nothing else.
template <class Body>
HttpRequest<Body> start_request(std::string_view operation, HttpMethod method,
                                std::string_view bucket, std::string_view key) {
  HttpRequest<Body> request;
  request.operation = operation;
  request.method = method;
  request.bucket = std::string(platform::text::trim_whitespace(bucket));
  request.key = std::string(key);
  return request;
}

}  // namespace orv_kiv_sdk::internal
