/*
 * Turns an operation name, bucket and key into an InputDescription, or into the error of the first
 * check that fails. The object and bucket variants apply the same bucket check, and the object
 * variant tests the key before it. The placeholder translator at the top skips the checks.
 */
#include "orv_kiv_sdk/internal/describe.h"

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "platform/text/trim.h"

namespace orv_kiv_sdk {

KivResult<std::string_view> MockAsyncInputTranslator::bucket() const {
  return fail("invoke MockAsyncInputTranslator.bucket");
}

KivResult<InputDescription> MockAsyncInputTranslator::describe(bool /*is_custom_domain*/) const {
  (void)bucket();
  return InputDescription{.operation = kOperation, .bucket = {}, .key = {}};
}

KivResult<DocumentRequest> MockAsyncInputTranslator::trans() const {
  return fail("invoke MockAsyncInputTranslator.trans");
}

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::internal {

KivResult<InputDescription> describe_object(std::string_view operation, std::string_view bucket,
                                            std::string_view key, bool is_custom_domain) {
  // The key comes first and does not depend on the domain, so an input with a bad key and a bad
  // bucket reports the key.
  if (key.empty()) return fail("invalid object name");
  if (!is_custom_domain) {
    // Trimming serves the check only: " bkt\t" is checked as "bkt", but the description below
    // still carries the blanks.
    if (auto ok = check_bucket_name(platform::text::trim_whitespace(bucket)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return InputDescription{.operation = operation, .bucket = bucket, .key = key};
}

KivResult<InputDescription> describe_bucket(std::string_view operation, std::string_view bucket,
                                            bool is_custom_domain) {
  // With a custom domain even an empty bucket gets through.
  if (!is_custom_domain) {
    if (auto ok = check_bucket_name(platform::text::trim_whitespace(bucket)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return InputDescription{.operation = operation, .bucket = bucket, .key = {}};
}

KivError missing_key_error() { return KivError::client_error("invoke InputDescriptor.key"); }

KivError missing_trans_error() { return KivError::client_error("invoke InputTranslator.trans"); }

}  // namespace orv_kiv_sdk::internal
