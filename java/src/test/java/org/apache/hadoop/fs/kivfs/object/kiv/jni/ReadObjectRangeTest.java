package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.util.Arrays;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * readObjectRange against the emulator: exactly the bytes asked for, fewer only where the object
 * ends, never more, whatever size the read stream's chunks have.
 */
class ReadObjectRangeTest {
  private static final String BUCKET = "range-bucket";
  private static KivEmulator emulator;
  private static TestClients.Client client;
  private static byte[] content;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns");
    client = TestClients.create(TestClients.config(emulator.endpoint())
        .setSecretKey(emulator.secretKey())
        .setAccessKey(KivEmulator.ACCESS_KEY)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(10_000)
        .setPartSize(1 << 20));
    // Larger than a part, so a range may span the stream's chunks.
    content = new byte[(1 << 20) * 3 + 17];
    for (int i = 0; i < content.length; i++) content[i] = (byte) (i * 31 + 7);
    NativeKivClient.putObject(client.handle(), BUCKET, "object", content, null, null, false);
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  private static byte[] expected(long offset, long length) {
    int from = (int) Math.min(offset, content.length);
    int to = (int) Math.min(content.length, offset + length);
    return Arrays.copyOfRange(content, from, Math.max(from, to));
  }

  @Test
  void returnsExactlyTheRangeAskedFor() {
    long[][] ranges = {
      {0, 1}, {0, 10}, {5, (1 << 20) + 3}, {(1 << 20) - 2, 4}, {0, content.length},
      {17, (1 << 21) + 5}, {content.length - 3, 3},
    };
    for (long[] r : ranges) {
      assertArrayEquals(expected(r[0], r[1]),
          NativeKivClient.readObjectRange(client.handle(), BUCKET, "object", r[0], r[1]),
          "offset " + r[0] + " length " + r[1]);
    }
  }

  @Test
  void fewerOnlyAtTheEndOfTheObject() {
    long[][] ranges = {
      {content.length - 3, 10}, {content.length, 5}, {content.length + 100, 5},
      {(1 << 20) * 3, -1}, {10, -1}, {content.length + 1, -1},
    };
    for (long[] r : ranges) {
      long length = r[1] < 0 ? Math.max(0, content.length - r[0]) : r[1];
      assertArrayEquals(expected(r[0], length),
          NativeKivClient.readObjectRange(client.handle(), BUCKET, "object", r[0], r[1]),
          "offset " + r[0] + " length " + r[1]);
    }
  }
}
