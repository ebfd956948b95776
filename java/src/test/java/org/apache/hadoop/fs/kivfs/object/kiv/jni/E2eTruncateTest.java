package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Truncate against the emulator through a client with a temporary directory: objects of four
 * parts cut to every kind of size, read back and checked byte for byte and by CRC-64.
 */
class E2eTruncateTest {
  private static final String FNS = "trunc-fns";
  private static final String HNS = "trunc-hns";
  private static final int PART = 64 * 1024;
  // Three full parts and a short last one.
  private static final int SIZE = 3 * PART + 3000;

  private static KivEmulator emulator;
  private static long handle;
  @TempDir static Path temp;

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(FNS + ":fns", HNS + ":hns");
    handle = NativeKivClient.createV2WithContext(E2eSupport.config(emulator).setPartSize(PART), 0,
        3, new NativeKivClientContext().setTempDirectory(temp.toString())
            .setTempQuotaBytes(16L * PART));
  }

  @AfterAll
  static void stop() {
    if (handle != 0) NativeKivClient.destroy(handle);
    if (emulator != null) emulator.close();
  }

  private static void put(String bucket, String key, byte[] body) {
    NativeKivClient.putObject(handle, bucket, key, body, null, null, false);
  }

  private static byte[] read(String bucket, String key) {
    return NativeKivClient.readObjectRange(handle, bucket, key, 0, -1);
  }

  @ParameterizedTest
  @ValueSource(strings = {FNS, HNS})
  void cutsToEverySizeAndReadsBackByteForByte(String bucket) throws Throwable {
    // Zero, one byte, inside the first part, on a part boundary, inside the last part.
    int[] sizes = {0, 1, 1000, 2 * PART, 3 * PART + 17};
    byte[] body = data(SIZE, bucket.hashCode());
    long fileId = 1;
    for (int size : sizes) {
      String key = "cut/" + size;
      put(bucket, key, body);
      long id = fileId++;
      E2eSupport.withJournal(emulator,
          () -> NativeKivClient.truncate(handle, bucket, key, id, size));
      byte[] got = read(bucket, key);
      assertEquals(size, got.length, key);
      assertEquals(crc64(body, 0, size), crc64(got), key);
      assertArrayEquals(Arrays.copyOf(body, size), got, key);
      HashMap<String, Object> head = NativeKivClient.headObject(handle, bucket, key);
      assertEquals(E2eSupport.unsigned(crc64(body, 0, size)), head.get("crc64"), key);
    }
  }

  @Test
  void anEqualSizeChangesNothing() {
    byte[] body = data(SIZE, 7);
    put(FNS, "same", body);
    Object etag = NativeKivClient.headObject(handle, FNS, "same").get("etag");
    NativeKivClient.truncate(handle, FNS, "same", 1, SIZE);
    assertEquals(etag, NativeKivClient.headObject(handle, FNS, "same").get("etag"));
    assertArrayEquals(body, read(FNS, "same"));
  }

  @Test
  void aLargerSizeAndAMissingObjectFail() {
    put(HNS, "small", data(100, 8));
    NativeKivException larger = assertThrows(NativeKivException.class,
        () -> NativeKivClient.truncate(handle, HNS, "small", 1, 101));
    assertEquals("the size of key is less than new_size, bucket: " + HNS
        + ", key: small, size: 100", larger.getMessage());
    E2eSupport.assertMissing(() -> NativeKivClient.truncate(handle, FNS, "missing", 1, 0));
  }

  @Test
  void badInputFailsBeforeAnythingIsSent() {
    int before = E2eSupport.journal(emulator).size();
    String[][] cases = {{"", "0"}, {"dir/", "0"}, {"k", "-1"}};
    for (String[] c : cases) {
      assertThrows(NativeKivException.class,
          () -> NativeKivClient.truncate(handle, FNS, c[0], 1, Long.parseLong(c[1])), c[0]);
    }
    NativeKivException slash = assertThrows(NativeKivException.class,
        () -> NativeKivClient.truncate(handle, FNS, "dir/", 1, 0));
    assertEquals("key is invalid, bucket: " + FNS + ", key: dir/", slash.getMessage());
    assertEquals(before, E2eSupport.journal(emulator).size());
  }
}
