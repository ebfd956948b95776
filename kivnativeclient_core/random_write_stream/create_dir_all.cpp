/*
 * Wraps the folder creation in a callable and hands it to run_init_call, then awaits the outcome:
 * success for a zero error code, otherwise a client error.
 */
#include "kivnativeclient_core/random_write_stream/create_dir_all.h"

#include <utility>

#include "kivnativeclient_core/common/hashed_folder.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::random_write_stream {

boost::asio::awaitable<KivResult<void>> create_dir_all(ClientRuntime& runtime, std::string path) {
  // The path is moved into the closure, so the call holds no reference to this coroutine's
  // parameter.
  auto call = [path = std::move(path)]() -> KivResult<void> {
    if (const int error = common::make_private_folders(path); error != 0)
      return std::unexpected(
          KivError::client_error_from_string(platform::text::os_error_text(error)));
    return {};
  };
  co_return co_await kiv_client::run_init_call(
      runtime, std::move(call), "spawn create_dir_all thread", "receive create_dir_all result");
}

}  // namespace kivnativeclient_core::random_write_stream
