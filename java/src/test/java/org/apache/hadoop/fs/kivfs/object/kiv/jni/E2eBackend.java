package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.IOException;
import java.util.function.LongSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.function.Executable;

/**
 * The two object-store backends for the cases they share: each starts its emulator with one
 * flat bucket and gives a client configuration for it. A backend this build lacks skips the
 * cases run against it instead of failing them.
 */
enum E2eBackend {
  PUBLIC_CLOUD {
    @Override
    Started start(String bucket) throws IOException {
      KivEmulator emulator = KivEmulator.start(bucket + ":fns");
      return new Started(emulator::close, E2eSupport.config(emulator), emulator::journal);
    }
  },
  INTERNAL {
    @Override
    Started start(String bucket) throws IOException {
      InternalKivEmulator emulator = InternalKivEmulator.start(bucket);
      return new Started(emulator::close, emulator.clientConfig(),
          () -> emulator.journal(InternalKivEmulator.Service.STORE));
    }
  };

  /** What createV2 answers for a backend that this build does not carry. */
  static final String NOT_BUILT = "backend is not available in this build";

  abstract Started start(String bucket) throws IOException;

  /**
   * A missing key as HeadObject reports it: 404 (the public-cloud store also names its ec in a
   * header, which the internal SDK does not read).
   */
  void assertMissing(Executable call) {
    if (this == PUBLIC_CLOUD) {
      E2eSupport.assertMissing(call);
    } else {
      NativeKivException e = assertThrows(NativeKivException.class, call);
      assertEquals(404, e.getStatusCode(), e.getMessage());
    }
  }

  /** A started emulator ( ends it), a configuration for it and its store's journal. */
  record Started(Runnable stop, NativeKivClientConfig config, Supplier<String> journal)
      implements AutoCloseable {
    @Override
    public void close() {
      stop.run();
    }
  }

  /** A client of `config`; the calling test is skipped when the backend is not built. */
  static TestClients.Client client(NativeKivClientConfig config) {
    return client(() -> NativeKivClient.createV2(config));
  }

  /** A client that `create` makes; the calling test is skipped when the backend is not built. */
  static TestClients.Client client(LongSupplier create) {
    try {
      return new TestClients.Client(create.getAsLong());
    } catch (NativeKivException e) {
      String message = String.valueOf(e.getMessage());
      assumeFalse(message.contains(NOT_BUILT), message);
      throw e;
    }
  }
}
