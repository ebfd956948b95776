package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * How option objects are read from Java: which accessors, in which order, and what each value
 * may hold. The entries fail at the handle once their options were read.
 */
class OptionReadersTest {
  private static final List<String> WRITE_GETTERS =
      List.of("getContentType", "getStorageClass", "isForbidOverwrite", "getCannedAcl");

  /** Write options that record the getters called. */
  static class RecordingWriteOptions extends NativeWriteOptions {
    final List<String> calls = new ArrayList<>();

    @Override public String getContentType() { calls.add("getContentType"); return super.getContentType(); }
    @Override public String getStorageClass() { calls.add("getStorageClass"); return super.getStorageClass(); }
    @Override public boolean isForbidOverwrite() { calls.add("isForbidOverwrite"); return super.isForbidOverwrite(); }
    @Override public String getCannedAcl() { calls.add("getCannedAcl"); return super.getCannedAcl(); }
  }

  /** Mkdir options that record the getters called. */
  static class RecordingMkdirOptions extends NativeMkdirOptions {
    final List<String> calls = new ArrayList<>();

    @Override public String getContentType() { calls.add("getContentType"); return super.getContentType(); }
    @Override public String getStorageClass() { calls.add("getStorageClass"); return super.getStorageClass(); }
    @Override public boolean isForbidOverwrite() { calls.add("isForbidOverwrite"); return super.isForbidOverwrite(); }
    @Override public String getCannedAcl() { calls.add("getCannedAcl"); return super.getCannedAcl(); }
    @Override public int getCheckExistsMode() { calls.add("getCheckExistsMode"); return super.getCheckExistsMode(); }
    @Override public boolean isCreateParents() { calls.add("isCreateParents"); return super.isCreateParents(); }
    @Override public Map<String, String> getUserMetadata() { calls.add("getUserMetadata"); return super.getUserMetadata(); }
  }

  /** Any object with the five delete accessors serves; this one records them. */
  public static class DuckDeleteOptions {
    final List<String> calls = new ArrayList<>();
    int batch = 100;
    int retries = 3;
    long interval = 1000;
    int listMax = 1000;
    String[] codes = {"SlowDown"};

    public int deleteAllBatchSize() { calls.add("deleteAllBatchSize"); return batch; }
    public int nativeRetryCount() { calls.add("nativeRetryCount"); return retries; }
    public long retryIntervalMillis() { calls.add("retryIntervalMillis"); return interval; }
    public int deleteListMaxKeys() { calls.add("deleteListMaxKeys"); return listMax; }
    public String[] nativeRetryableCodes() { calls.add("nativeRetryableCodes"); return codes; }
  }

  @Test
  void writeOptionsAreReadInOrderByEveryWriteEntry() {
    RecordingWriteOptions put = new RecordingWriteOptions();
    assertReachesLookup(h -> NativeKivClient.putObjectV2(h, "b", "k", null, put));
    assertEquals(WRITE_GETTERS, put.calls.subList(0, 4));
    RecordingWriteOptions copy = new RecordingWriteOptions();
    assertReachesLookup(h -> NativeKivClient.copyObjectV2(h, "b", "k", "b", "k", copy));
    assertEquals(WRITE_GETTERS, copy.calls.subList(0, 4));
    RecordingWriteOptions append = new RecordingWriteOptions();
    assertReachesLookup(h -> NativeKivClient.appendObjectV2(h, "b", "k", null, false, 0, false, 0,
        append));
    assertEquals(WRITE_GETTERS, append.calls.subList(0, 4));
  }

  @Test
  void mkdirOptionsServeAsWriteOptionsThenTheirOwn() {
    RecordingMkdirOptions options = new RecordingMkdirOptions();
    options.setUserMetadata(Map.of("k", "v"));
    assertReachesLookup(h -> NativeKivClient.mkdir(h, "b", "d/", options));
    assertEquals(List.of("getContentType", "getStorageClass", "isForbidOverwrite", "getCannedAcl",
        "getCheckExistsMode", "isCreateParents", "getUserMetadata"), options.calls.subList(0, 7));
  }

  @Test
  @SuppressWarnings({"unchecked", "rawtypes"})
  void userMetadataMustHoldStringsWithNonEmptyKeys() {
    Map raw = new HashMap();
    raw.put("number", 7);
    NativeMkdirOptions numberValue = new NativeMkdirOptions().setUserMetadata(raw);
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.mkdir(0, "b", "d", numberValue));
    assertEquals(0, e.getStatusCode());
    assertEquals("userMetadata value is not a java.lang.String", e.getMessage());

    Map rawKey = new HashMap();
    rawKey.put(7, "v");
    NativeMkdirOptions numberKey = new NativeMkdirOptions().setUserMetadata(rawKey);
    assertLocalFailure("userMetadata key is not a java.lang.String",
        () -> NativeKivClient.mkdir(0, "b", "d", numberKey));

    Map<String, String> nullValue = new HashMap<>();
    nullValue.put("k", null);
    assertThrows(NativeKivException.class,
        () -> NativeKivClient.mkdir(0, "b", "d", new NativeMkdirOptions().setUserMetadata(nullValue)));

    // Both are decoded before the key is checked; a blank key and an empty value pass.
    Map emptyKeyNumberValue = new HashMap();
    emptyKeyNumberValue.put("", 1);
    assertLocalFailure("userMetadata value is not a java.lang.String", () -> NativeKivClient.mkdir(
        0, "b", "d", new NativeMkdirOptions().setUserMetadata(emptyKeyNumberValue)));
    assertReachesLookup(h -> NativeKivClient.mkdir(h, "b", "d",
        new NativeMkdirOptions().setUserMetadata(Map.of(" ", "", "a", "b"))));
  }

  @Test
  @SuppressWarnings({"unchecked", "rawtypes"})
  void tagMapsTakeAnyObjectsText() {
    Map raw = new HashMap();
    raw.put(1, 2L);
    raw.put("empty", null);
    raw.put(List.of("x"), new StringBuilder("y"));
    assertReachesLookup(h -> NativeKivClient.putObjectTags(h, "b", "k", (Map<String, String>) raw));
  }

  @Test
  void deleteOptionsAreReadThroughAccessorsWithoutGet() {
    DuckDeleteOptions options = new DuckDeleteOptions();
    assertReachesLookup(h -> NativeKivClient.deleteFolder(h, "b", "d/", true, options));
    assertEquals(List.of("deleteAllBatchSize", "nativeRetryCount", "retryIntervalMillis",
        "deleteListMaxKeys", "nativeRetryableCodes"), options.calls.subList(0, 5));
  }

  @Test
  void deleteOptionChecksInTheirOrder() {
    assertLocalFailure("deleteOptions must not be null",
        () -> NativeKivClient.deleteFolder(0, "b", "d", true, null));
    record Case(String message, int batch, int retries, long interval, int listMax,
        String[] codes) {}
    List<Case> cases = List.of(
        new Case("retryableCodes must not be null", 0, -1, -1, 0, null),
        new Case("retryableCodes must not be null", 0, -1, -1, 0, new String[] {"a", null}),
        new Case("delete batch size must be positive and retry interval must not be negative",
            0, -1, 0, 0, new String[0]),
        new Case("delete batch size must be positive and retry interval must not be negative",
            1, -1, -1, 0, new String[0]),
        new Case("delete list max keys must be positive", 1, -1, 0, 0, new String[0]),
        new Case("nativeRetryCount must be greater than or equal to zero", 1, -1, 0, 1,
            new String[0]));
    for (Case c : cases) {
      DuckDeleteOptions options = new DuckDeleteOptions();
      options.batch = c.batch();
      options.retries = c.retries();
      options.interval = c.interval();
      options.listMax = c.listMax();
      options.codes = c.codes();
      assertLocalFailure(c.message(), () -> NativeKivClient.deleteFolder(0, "b", "d", true, options));
    }
    DuckDeleteOptions edge = new DuckDeleteOptions();
    edge.interval = 0;
    edge.retries = 0;
    edge.codes = new String[] {"SlowDown", "SlowDown"};
    assertReachesLookup(h -> NativeKivClient.deleteFolder(h, "b", "d", true, edge));
  }

  @Test
  void anObjectWithoutTheAccessorsFailsAsAJniFailure() {
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.deleteFolder(0, "b", "d", true, new Object()));
    assertEquals(0, e.getStatusCode());
    assertEquals("method deleteAllBatchSize()I not found", e.getMessage());
    assertLocalFailure("method getContentType()Ljava/lang/String; not found",
        () -> NativeKivClient.putObjectV2(0, "b", "k", null, new Object()));
  }
}
