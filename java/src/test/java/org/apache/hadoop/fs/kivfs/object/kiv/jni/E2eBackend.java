package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.util.function.Supplier;
import org.junit.jupiter.api.function.Executable;

/**
 * The two object-store backends for the cases they share: each starts its emulator with one
 * flat bucket and gives a client configuration for it.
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
}
