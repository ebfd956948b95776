/*
 * Supplies the error texts a HandleRegistry binds to at construction and the process-wide counters
 * for its handles.
 */
#include "kivnativeclient_jni/kiv_client/handle_registry.h"

namespace kivnativeclient_jni::kiv_client {

const RegistryMessages& registry_messages(RegistryKind kind) {
  // Rows follow the order of RegistryKind, whose value is the index: ListStream is 3 and picks the
  // fourth row. The table is static because registries keep a reference into it.
  static constexpr RegistryMessages kMessages[] = {
      {"invalid native client handle", "native client handle not found",
       "client registry lock poisoned"},
      {"invalid read stream handle", "read stream handle not found",
       "read stream registry lock poisoned"},
      {"invalid write stream handle", "write stream handle not found",
       "write stream registry lock poisoned"},
      {"invalid list stream handle", "list stream handle not found",
       "list stream registry lock poisoned"},
      {"invalid list version stream handle", "list version stream handle not found",
       "list version stream registry lock poisoned"},
      {"invalid walk stream handle", "walk stream handle not found",
       "walk stream registry lock poisoned"},
  };
  return kMessages[static_cast<int>(kind)];
}

HandleCounter& client_handle_counter() {
  static HandleCounter counter;
  return counter;
}

HandleCounter& stream_handle_counter() {
  // One counter across stream kinds keeps their handles distinct, while a client and a stream may
  // both have handle 1.
  static HandleCounter counter;
  return counter;
}

}  // namespace kivnativeclient_jni::kiv_client
