// The request that an input's translation builds and the send path signs and
// sends: operation, method, bucket, key, headers, query and body.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

using StringMap = std::map<std::string, std::string>;

enum class Method { Get, Put, Post, Delete, Head };

std::string_view method_name(Method method);

struct TranslatedRequest {
  std::string_view operation;  // a static text
  Method method = Method::Get;
  std::string bucket;
  std::string key;
  StringMap headers;
  StringMap query;  // values unencoded
  std::unique_ptr<platform::bytes::ByteStream> body;
};

}  // namespace kiv_sdk
