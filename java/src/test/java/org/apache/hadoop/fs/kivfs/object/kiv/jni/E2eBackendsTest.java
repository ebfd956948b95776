package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayOutputStream;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The data-integrity cases both backends share, from one table run against each: the bytes and
 * the CRC-64 computed here for whole and ranged reads, multipart writes, appends, copies and
 * renames on a flat bucket.
 */
class E2eBackendsTest {
  private static final String BUCKET = "shared-data";
  private static final int MIB = E2eBackendRun.MIB;

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void putReadsBackWholeAndByRange(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] body = data(5 * MIB + 12_345, 30);
      HashMap<String, Object> put =
          NativeKivClient.putObject(run.h(), BUCKET, "whole", body, null, null, false);
      assertEquals(unsigned(crc64(body)), put.get("crc64"));
      run.assertStored("whole", body);
      long[][] ranges = {{0, 1}, {1, 4096}, {MIB - 7, 14}, {4 * MIB - 1, MIB + 2},
          {body.length - 100, 100}};
      for (long[] r : ranges) {
        byte[] got = NativeKivClient.readObjectRange(run.h(), BUCKET, "whole", r[0], r[1]);
        E2eSupport.assertRangeRead(body, got, r[0], backend + " range " + r[0] + "+" + r[1]);
      }
    }
  }

  /**
   * Time-outs too long for the native clock's nanoseconds (from about 9.2e12 ms on) mean no limit:
   * every call goes through instead of timing out at once.
   */
  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void hugeTimeOutsFailNoCall(E2eBackend backend) throws Exception {
    try (E2eBackend.Started started = backend.start(BUCKET)) {
      byte[] body = data(300_000, 33);
      for (long timeout : new long[] {9_223_372_036_855L, 1L << 62, Long.MAX_VALUE}) {
        NativeKivClientConfig config = started.config().setRequestTimeoutMs(timeout)
            .setConnectionTimeoutMs(timeout).setIdleConnectionTimeMs(timeout);
        try (TestClients.Client client = TestClients.create(config)) {
          String key = "huge-" + timeout;
          HashMap<String, Object> put =
              NativeKivClient.putObject(client.handle(), BUCKET, key, body, null, null, false);
          assertEquals(unsigned(crc64(body)), put.get("crc64"), key);
          assertArrayEquals(body, E2eSupport.readAll(client.handle(), BUCKET, key, 1 << 16), key);
        }
      }
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void multipartUploadInThreeParts(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] body = data(13 * MIB + 7, 31);
      int[] bounds = {0, 5 * MIB, 10 * MIB, body.length};
      String id = (String) NativeKivClient.createMultipartUpload(run.h(), BUCKET, "mpu", null,
          null, false).get("uploadId");
      String[] etags = new String[3];
      for (int i = 0; i < 3; i++) {
        byte[] part = Arrays.copyOfRange(body, bounds[i], bounds[i + 1]);
        HashMap<String, Object> up =
            NativeKivClient.uploadPart(run.h(), BUCKET, "mpu", id, i + 1, part);
        assertEquals(unsigned(crc64(part)), up.get("crc64"), "part " + (i + 1));
        etags[i] = (String) up.get("etag");
      }
      HashMap<String, Object> done = NativeKivClient.completeMultipartUpload(run.h(), BUCKET,
          "mpu", id, new int[] {1, 2, 3}, etags, false, null);
      assertEquals(unsigned(crc64(body)), done.get("crc64"));
      run.assertStored("mpu", body);
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void appendsAtOffsetsAndRefusesAWrongOne(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      ByteArrayOutputStream all = new ByteArrayOutputStream();
      int[] sizes = {1, 4096, 65_537, MIB + 5, 17};
      for (int i = 0; i < sizes.length; i++) {
        byte[] piece = data(sizes[i], 40 + i);
        long offset = all.size();
        HashMap<String, Object> r = NativeKivClient.appendObject(run.h(), BUCKET, "appended",
            piece, true, offset, offset > 0, crc64(all.toByteArray()), null, null, false);
        all.write(piece, 0, piece.length);
        assertEquals((long) all.size(), r.get("nextAppendOffset"), "append " + i);
        assertEquals(unsigned(crc64(all.toByteArray())), r.get("crc64"), "append " + i);
      }
      byte[] before = all.toByteArray();
      NativeKivException e = assertThrows(NativeKivException.class,
          () -> NativeKivClient.appendObject(run.h(), BUCKET, "appended", new byte[] {9}, true,
              before.length + 10, false, 0, null, null, false));
      assertEquals(409, e.getStatusCode(), e.getMessage());
      run.assertStored("appended", before);
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void copiesAndRenamesKeepTheBytes(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] body = data(6 * MIB + 3, 50);
      NativeKivClient.putObject(run.h(), BUCKET, "cr/src", body, null, null, false);
      NativeKivClient.copyObject(run.h(), BUCKET, "cr/src", BUCKET, "cr/copy", false);
      run.assertStored("cr/copy", body);
      NativeKivClient.renameObject(run.h(), BUCKET, "cr/copy", "cr/renamed", false, false);
      run.assertStored("cr/renamed", body);
      backend.assertMissing(() -> NativeKivClient.headObject(run.h(), BUCKET, "cr/copy"));
      run.assertStored("cr/src", body);
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void writeAndReadStreamsCarryTheBytes(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      byte[] body = data(9 * MIB + 333, 60);
      long out = NativeKivClient.openPutStream(run.h(), BUCKET, "streamed", null, null, false);
      // Odd write sizes across the 4 MiB parts.
      for (int at = 0; at < body.length;) {
        int n = Math.min(777_777, body.length - at);
        assertEquals(n, NativeKivClient.writeStream(out, body, at, n));
        at += n;
      }
      HashMap<String, Object> closed = NativeKivClient.closeWriteStream(out);
      assertEquals(unsigned(crc64(body)), closed.get("crc64"), closed.toString());
      run.assertStored("streamed", body);

      HashMap<String, Object> head = NativeKivClient.headObject(run.h(), BUCKET, "streamed");
      long in = NativeKivClient.openReadStream(run.h(), BUCKET, "streamed",
          (String) head.get("etag"), true, body.length, true, crc64(body), true, false, false, 0);
      ByteArrayOutputStream got = new ByteArrayOutputStream();
      byte[] buffer = new byte[MIB + 3];
      try {
        for (int n; (n = NativeKivClient.readStreamInto(in, got.size(), buffer, 0, buffer.length,
                 false)) > 0;) {
          got.write(buffer, 0, n);
        }
      } finally {
        NativeKivClient.closeReadStream(in);
      }
      assertArrayEquals(body, got.toByteArray());
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void truncateAndConcatKeepTheBytesTheyPromise(E2eBackend backend, @TempDir Path temp)
      throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET, temp)) {
      byte[] body = data(5 * MIB + 99, 70);
      int[] sizes = {0, 1, 1000, 4 * MIB, 5 * MIB + 17};
      for (int i = 0; i < sizes.length; i++) {
        String key = "cut/" + sizes[i];
        NativeKivClient.putObject(run.h(), BUCKET, key, body, null, null, false);
        NativeKivClient.truncate(run.h(), BUCKET, key, i + 1, sizes[i]);
        run.assertStored(key, Arrays.copyOf(body, sizes[i]));
      }
      byte[] a = data(1500, 71);
      byte[] b = data(700, 72);
      NativeKivClient.putObject(run.h(), BUCKET, "cat/target", body, null, null, false);
      NativeKivClient.putObject(run.h(), BUCKET, "cat/a", a, null, null, false);
      NativeKivClient.putObject(run.h(), BUCKET, "cat/b", b, null, null, false);
      HashMap<String, Object> result = NativeKivClient.concat(run.h(), BUCKET, "cat/target",
          new String[] {BUCKET, BUCKET, BUCKET}, new String[] {"cat/a", "cat/b", "cat/a"});
      ByteArrayOutputStream all = new ByteArrayOutputStream();
      for (byte[] piece : List.of(body, a, b, a)) all.write(piece, 0, piece.length);
      assertEquals((long) all.size(), result.get("size"), result.toString());
      assertEquals(unsigned(crc64(all.toByteArray())), result.get("crc64"), result.toString());
      run.assertStored("cat/target", all.toByteArray());
    }
  }

  @ParameterizedTest
  @EnumSource(E2eBackend.class)
  void tagsAreReplacedAndRead(E2eBackend backend) throws Exception {
    try (E2eBackendRun run = new E2eBackendRun(backend, BUCKET)) {
      NativeKivClient.putObject(run.h(), BUCKET, "tagged", new byte[] {1}, null, null, false);
      NativeKivClient.putObjectTags(run.h(), BUCKET, "tagged", Map.of("a", "1", "b", "two"));
      NativeKivClient.putObjectTags(run.h(), BUCKET, "tagged", Map.of("c", "3"));
      HashMap<String, Object> tags = NativeKivClient.getObjectTags(run.h(), BUCKET, "tagged");
      assertEquals(Map.of("c", "3"), tags.get("tags"), tags.toString());
    }
  }
}
