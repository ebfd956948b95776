package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.util.ArrayList;
import java.util.List;

/**
 * Native clients for tests: a public-cloud configuration with access-key authentication, by
 * default against a loopback port where nothing listens (requests fail fast, checks that fail
 * before any request can be tested), and creation that the caller destroys.
 */
final class TestClients {
  /** A loopback endpoint with no server: a connection attempt is refused at once. */
  static final String UNREACHABLE_ENDPOINT = "http://127.0.0.1:9";

  // A region without a control endpoint of its own, so any loopback port is accepted.
  static final String REGION = "test-region";

  private TestClients() {}

  /** A valid "orvane-kiv" configuration for `endpoint`, with tiny time-outs and no retries. */
  static NativeKivClientConfig config(String endpoint) {
    return new NativeKivClientConfig()
        .setBackendType("orvane-kiv")
        .setRegion(REGION)
        .setEndpoint(endpoint)
        .setAuthMode("AKSK")
        .setAccessKey("test-access-key")
        .setSecretKey("test-secret-key")
        .setMaxRetryCount(0)
        .setConnectionTimeoutMs(200)
        .setRequestTimeoutMs(500);
  }

  /** {@link #config(String)} against the unreachable endpoint. */
  static NativeKivClientConfig unreachableConfig() {
    return config(UNREACHABLE_ENDPOINT);
  }

  /** A client of `config`; close it (destroy) when done. */
  static Client create(NativeKivClientConfig config) {
    return new Client(NativeKivClient.createV2(config));
  }

  /** A client against the unreachable endpoint. */
  static Client createUnreachable() {
    return create(unreachableConfig());
  }

  /** A native client handle that destroys itself when closed. */
  static final class Client implements AutoCloseable {
    private final long handle;

    Client(long handle) {
      this.handle = handle;
    }

    long handle() {
      return handle;
    }

    @Override
    public void close() {
      NativeKivClient.destroy(handle);
    }
  }

  /** Several clients destroyed together. */
  static final class Clients implements AutoCloseable {
    private final List<Client> clients = new ArrayList<>();

    Client add(Client client) {
      clients.add(client);
      return client;
    }

    @Override
    public void close() {
      for (Client client : clients) client.close();
    }
  }
}
