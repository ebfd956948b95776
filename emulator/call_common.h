// What a request on its way through either object-store emulator carries
// whatever the service: the request and its service, the addressed names, the
// request id, the shape of streamed content, the header helpers; the error an
// operation answers with; and the table that finds an operation by its name.
#pragma once

#include "emulator/body_stream.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace emulator {

struct ServiceError {
  unsigned status = 400;
  std::string code;
  std::string message;
  std::string ec;
  platform::http::Headers headers;
};

template <class ServiceT>
struct CallCommon {
  platform::http::ServerRequest& request;
  ServiceT& service;
  std::string bucket;
  std::string key;
  std::string operation;
  std::string request_id;
  std::uint64_t body_length = 0;
  BodyShape body_shape;  // for streamed object content

  std::optional<std::string_view> header(std::string_view name) const {
    return request.header(name);
  }
  std::string header_or(std::string_view name, std::string_view fallback = {}) const {
    return std::string(header(name).value_or(fallback));
  }
  const auto& config() const { return service.config(); }
  auto& store() { return service.store(); }
};

// One operation of a service: its name and what answers it.
template <class CallT>
struct Operation {
  std::string_view name;
  boost::asio::awaitable<platform::http::ServerResponse> (*run)(CallT&);
};

// An operation that takes a flag (a read's head-only form, a part copy), as
// one entry of a table.
template <class CallT, boost::asio::awaitable<platform::http::ServerResponse> (*Run)(CallT&, bool),
          bool Flag>
boost::asio::awaitable<platform::http::ServerResponse> with_flag(CallT& call) {
  return Run(call, Flag);
}

// The operation named `name` in `table`, or null.
template <class CallT>
auto find_operation(std::span<const Operation<CallT>> table, std::string_view name)
    -> decltype(Operation<CallT>::run) {
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const Operation<CallT>& op) { return op.name == name; });
  return found == table.end() ? nullptr : found->run;
}

}  // namespace emulator
