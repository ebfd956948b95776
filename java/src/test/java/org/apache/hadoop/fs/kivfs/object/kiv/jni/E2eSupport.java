package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.function.Executable;

/**
 * Shared pieces of the end-to-end tests: a CRC-64/XZ of our own, result-map assertions, the
 * emulator's journal read as (operation, status) pairs, and deterministic test data.
 */
final class E2eSupport {
  /** The time text of result maps: RFC 3339 in UTC, fractions of 3, 6 or 9 digits or none. */
  static final Pattern LAST_MODIFIED =
      Pattern.compile("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.(\\d{3}|\\d{6}|\\d{9}))?\\+00:00");

  private static final long CRC64_POLY = 0xC96C5795D7870F42L;
  private static final long[] CRC64_TABLE = new long[256];

  static {
    for (int i = 0; i < 256; i++) {
      long crc = i;
      for (int bit = 0; bit < 8; bit++) crc = (crc & 1) != 0 ? (crc >>> 1) ^ CRC64_POLY : crc >>> 1;
      CRC64_TABLE[i] = crc;
    }
  }

  private E2eSupport() {}

  /** CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones start and final xor). */
  static long crc64(byte[] data, int from, int to) {
    long crc = ~0L;
    for (int i = from; i < to; i++) crc = CRC64_TABLE[(int) ((crc ^ data[i]) & 0xff)] ^ (crc >>> 8);
    return ~crc;
  }

  static long crc64(byte[] data) {
    return crc64(data, 0, data.length);
  }

  static String unsigned(long value) {
    return Long.toUnsignedString(value);
  }

  /** Bytes that differ from one seed to another, the same on every run. */
  static byte[] data(int length, long seed) {
    byte[] out = new byte[length];
    new Random(seed).nextBytes(out);
    return out;
  }

  /** A client of the emulator's configuration, with access-key authentication. */
  static TestClients.Client client(KivEmulator emulator) {
    return TestClients.create(config(emulator));
  }

  static NativeKivClientConfig config(KivEmulator emulator) {
    return emulator.clientConfig().setAuthMode("AKSK");
  }

  /**
   * The whole object through readObjectRange calls of at most `chunk` bytes, each starting where
   * the bytes of the one before ended.
   */
  static byte[] readAll(long handle, String bucket, String key, int chunk) {
    java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
    for (;;) {
      byte[] got = NativeKivClient.readObjectRange(handle, bucket, key, out.size(), chunk);
      if (got.length == 0) return out.toByteArray();
      out.write(got, 0, got.length);
    }
  }

  /** A read stream's bytes from its start to its end, 16 KiB a call. */
  static byte[] readStreamToEnd(long stream) {
    java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
    for (;;) {
      byte[] got = NativeKivClient.readStream(stream, out.size(), 16 * 1024, false);
      if (got.length == 0) return out.toByteArray();
      out.write(got, 0, got.length);
    }
  }

  /** The prefix texts of a listing's common prefixes, each map holding no other keys. */
  static List<String> prefixesOf(Object commonPrefixes) {
    List<String> prefixes = new ArrayList<>();
    for (Object o : (List<?>) commonPrefixes) {
      Map<?, ?> prefix = (Map<?, ?>) o;
      assertTrue(prefix.keySet().stream().allMatch(k -> k.equals("prefix")
          || k.equals("lastModified")), prefix.toString());
      prefixes.add((String) prefix.get("prefix"));
    }
    return prefixes;
  }

  /** The keys a listing without a delimiter gave, page after page, and the number of pages. */
  record ListedPages(List<String> keys, int pages) {}

  /** Lists the whole bucket in pages of `pageSize`, at most ten pages. */
  static ListedPages listInPages(long handle, String bucket, int pageSize) {
    List<String> all = new ArrayList<>();
    String token = null;
    int pages = 0;
    do {
      Map<String, Object> page =
          NativeKivClient.listObjects(handle, bucket, "", pageSize, null, token, null);
      for (Object o : (List<?>) page.get("objects")) all.add((String) ((Map<?, ?>) o).get("key"));
      token = (String) page.get("nextContinuationToken");
      pages++;
      if (!Boolean.TRUE.equals(page.get("isTruncated"))) break;
    } while (pages < 10);
    return new ListedPages(all, pages);
  }

  /**
   * `keys`, with "crc32c" when the map says the service sent one and each of `optional` that
   * the map holds; a "lastModified" present must be a result-map time.
   */
  static String[] keysWithOptional(Map<String, Object> map, List<String> keys,
      String... optional) {
    List<String> out = new ArrayList<>(List.of(withCrc32c(map, keys.toArray(new String[0]))));
    for (String key : optional) {
      if (map.containsKey(key)) out.add(key);
    }
    if (map.containsKey("lastModified")) assertLastModified(map.get("lastModified"));
    return out.toArray(new String[0]);
  }

  /** The journal entries of one operation as the emulator's JSON objects, in order. */
  static List<String> journalEntries(KivEmulator emulator, String operation) {
    List<String> out = new ArrayList<>();
    for (String entry : emulator.journal().split("\\{\"Seq\":")) {
      if (entry.contains("\"Operation\":\"" + operation + "\"")) out.add(entry);
    }
    return out;
  }

  /**
   * One readObjectRange call: a single read, which may end early or run on to the end of the
   * chunk it took; whatever it returns must be the stored bytes at that offset.
   */
  static void assertRangeRead(byte[] stored, byte[] got, long offset, String what) {
    assertTrue(got.length > 0 || offset >= stored.length, what + ": nothing returned");
    assertTrue(offset + got.length <= stored.length, what + ": beyond the object");
    byte[] want = Arrays.copyOfRange(stored, (int) offset, (int) offset + got.length);
    assertEquals(crc64(want), crc64(got), what);
    assertTrue(Arrays.equals(want, got), what + ": wrong bytes");
  }

  /** The map has exactly these keys, no null values. */
  static void assertKeys(Map<String, Object> map, String... keys) {
    assertEquals(new TreeSet<>(Arrays.asList(keys)), new TreeSet<>(map.keySet()), map.toString());
    for (Map.Entry<String, Object> e : map.entrySet()) {
      assertTrue(e.getValue() != null, "null value under " + e.getKey());
    }
  }

  /** `keys` and "crc32c" when the map says the service sent a CRC-32C. */
  static String[] withCrc32c(Map<String, Object> map, String... keys) {
    List<String> out = new ArrayList<>(List.of(keys));
    if (Boolean.TRUE.equals(map.get("hasCrc32c"))) out.add("crc32c");
    return out.toArray(new String[0]);
  }

  /** The request information of a successful request: a request id and the HTTP status. */
  static void assertRequestInfo(Map<String, Object> map, long status) {
    assertTrue(map.get("requestId") instanceof String, map.toString());
    assertFalse(((String) map.get("requestId")).isEmpty(), map.toString());
    assertEquals(Long.valueOf(status), map.get("statusCode"), map.toString());
  }

  /** The CRC fields of a result for data with this CRC-64; a CRC-32C when the service sent one. */
  static void assertCrc64(Map<String, Object> map, long crc64) {
    assertEquals(Boolean.TRUE, map.get("hasCrc64"), map.toString());
    assertEquals(unsigned(crc64), map.get("crc64"), map.toString());
    assertTrue(map.get("hasCrc32c") instanceof Boolean, map.toString());
    assertEquals((Boolean) map.get("hasCrc32c"), map.containsKey("crc32c"), map.toString());
  }

  static void assertLastModified(Object text) {
    assertTrue(text instanceof String && LAST_MODIFIED.matcher((String) text).matches(),
        String.valueOf(text));
  }

  /**
   * A service error reaching Java with the server's fields; `code` null where the answer has no
   * body to carry one (HEAD).
   */
  static NativeKivException assertServiceFailure(int status, String code, Executable call) {
    NativeKivException e = assertThrows(NativeKivException.class, call);
    assertEquals(status, e.getStatusCode(), e.getMessage());
    if (code != null) assertEquals(code, e.getCode(), e.getMessage());
    assertFalse(e.getRequestId().isEmpty(), e.getMessage());
    assertFalse(e.getMessage().isEmpty());
    return e;
  }

  /** A missing key as HeadObject reports it: 404 with the service's ec from the header. */
  static void assertMissing(Executable call) {
    NativeKivException e = assertServiceFailure(404, null, call);
    assertEquals("0017-00000003", e.getEc(), e.getMessage());
  }

  /** One request as the emulator's journal recorded it. */
  record Request(String operation, String bucket, String key, int status, String fault) {}

  private static final Pattern ENTRY = Pattern.compile(
      "\"Operation\":\"([^\"]*)\",\"Bucket\":\"([^\"]*)\",\"Key\":\"((?:[^\"\\\\]|\\\\.)*)\""
          + ".*?\"Status\":(\\d+),\"Fault\":\"([^\"]*)\"");

  static List<Request> journal(KivEmulator emulator) {
    return journal(emulator.journal());
  }

  /** A journal's text (either emulator's) as its requests. */
  static List<Request> journal(String journalText) {
    List<Request> out = new ArrayList<>();
    Matcher m = ENTRY.matcher(journalText);
    while (m.find()) {
      out.add(new Request(m.group(1), m.group(2), m.group(3), Integer.parseInt(m.group(4)),
          m.group(5)));
    }
    return out;
  }

  /** Runs `call`; a failure carries the journal's refused requests, to show what went wrong. */
  static void withJournal(KivEmulator emulator, Executable call) throws Throwable {
    try {
      call.execute();
    } catch (NativeKivException e) {
      StringBuilder refused = new StringBuilder();
      for (Request r : journal(emulator)) {
        if (r.status() >= 300) refused.append("\n  ").append(r);
      }
      throw new AssertionError(e.getMessage() + " (status " + e.getStatusCode() + ", code "
          + e.getCode() + "); refused requests:" + refused, e);
    }
  }

  static long count(List<Request> journal, String operation) {
    return journal.stream().filter(r -> r.operation().equals(operation)).count();
  }

  static Set<String> operations(List<Request> journal) {
    Set<String> out = new TreeSet<>();
    for (Request r : journal) out.add(r.operation());
    return out;
  }
}
