package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.util.HashMap;

/** A started backend with one client on its flat bucket, for one case of the shared table. */
final class E2eBackendRun implements AutoCloseable {
  static final int MIB = 1 << 20;

  final E2eBackend backend;
  final String bucket;
  final E2eBackend.Started started;
  final TestClients.Client client;

  E2eBackendRun(E2eBackend backend, String bucket) throws Exception {
    this(backend, bucket, null);
  }

  /** With `temp`, the client has a context with that temporary folder (truncate needs one). */
  E2eBackendRun(E2eBackend backend, String bucket, Path temp) throws Exception {
    this.backend = backend;
    this.bucket = bucket;
    started = backend.start(bucket);
    TestClients.Client made = null;
    try {
      NativeKivClientConfig config =
          started.config().setPartSize(4 * MIB).setRequestTimeoutMs(30_000);
      made = temp == null ? TestClients.create(config)
          : new TestClients.Client(NativeKivClient.createV2WithContext(config, 0, 3,
              new NativeKivClientContext().setTempDirectory(temp.toString())
                  .setTempQuotaBytes(64L * MIB)));
    } finally {
      if (made == null) started.close();
    }
    client = made;
  }

  long h() {
    return client.handle();
  }

  HashMap<String, Object> put(String key, byte[] body) {
    return NativeKivClient.putObject(h(), bucket, key, body, null, null, false);
  }

  void assertStored(String key, byte[] expected) {
    HashMap<String, Object> head = NativeKivClient.headObject(h(), bucket, key);
    assertEquals((long) expected.length, head.get("size"), key);
    assertEquals(unsigned(crc64(expected)), head.get("crc64"), key);
    assertArrayEquals(expected, E2eSupport.readAll(h(), bucket, key, 1 << 18), key);
  }

  @Override
  public void close() {
    client.close();
    started.close();
  }
}
