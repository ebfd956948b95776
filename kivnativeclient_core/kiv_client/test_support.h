// Test support for the core client's tests: a client over a fake backend with a
// recording metrics sink, built the way the JNI layer builds one.
#pragma once

#include <memory>
#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/testing/fake_uni_client.h"
#include "kivnativeclient_core/testing/recording_metrics_sink.h"

namespace kivnativeclient_core::test_support {

inline KivClientConfig small_config() {
  KivClientConfig config;
  config.worker_threads = 2;
  config.part_sizes = {
      .read_part_size = 8 << 20, .write_part_size = 8 << 20, .copy_part_size = 8 << 20};
  return config;
}

inline BackendFactory factory_of(std::shared_ptr<UniClient> backend) {
  return [backend = std::move(backend)](
             const BackendInputs&) -> KivResult<std::shared_ptr<UniClient>> { return backend; };
}

struct ClientUnderTest {
  std::shared_ptr<FakeUniClient> backend;
  std::shared_ptr<RecordingMetricsSink> sink = std::make_shared<RecordingMetricsSink>();
  std::shared_ptr<KivClient> client;
};

inline KivResult<std::shared_ptr<KivClient>> create_over(std::shared_ptr<UniClient> backend,
                                                         KivClientConfig config,
                                                         std::shared_ptr<MetricsSink> sink,
                                                         KivClient::ContextFlags flags = {}) {
  flags.metrics = std::move(sink);
  return KivClient::create_with_flags(std::move(config),
                                      ClientFactories{.backend = factory_of(std::move(backend))},
                                      std::move(flags));
}

// A client over `backend` (a fresh fake when none), or a test failure.
inline ClientUnderTest make_client(std::shared_ptr<FakeUniClient> backend = nullptr,
                                   KivClientConfig config = small_config()) {
  ClientUnderTest made;
  made.backend = backend ? std::move(backend) : std::make_shared<FakeUniClient>();
  auto client = create_over(made.backend, std::move(config), made.sink);
  if (client) made.client = std::move(*client);
  return made;
}

}  // namespace kivnativeclient_core::test_support
