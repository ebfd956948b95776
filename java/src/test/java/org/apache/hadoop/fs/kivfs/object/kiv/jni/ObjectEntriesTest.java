package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.CANNED_ACL_VALUES;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.INVALID_HANDLE;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.UNISSUED;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertReachesLookup;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Argument checks of the single-object entries in their order, before the handle lookup (so they
 * hold for an invalid handle) and after it, and calls that reach the core of a client whose
 * endpoint has no server.
 */
class ObjectEntriesTest {
  private static TestClients.Client client;

  @BeforeAll
  static void createClient() {
    client = TestClients.createUnreachable();
  }

  @AfterAll
  static void destroyClient() {
    client.close();
  }

  /** The call passed every check and failed in the core: a connection error, not a check. */
  private static void assertReachesCore(EntryFailures.HandleCall call) {
    NativeKivException e = assertThrows(NativeKivException.class, () -> call.run(client.handle()));
    assertEquals(0, e.getStatusCode(), e.getMessage());
    List<String> checks = List.of(INVALID_HANDLE, EntryFailures.HANDLE_NOT_FOUND);
    assertEquals(false, checks.contains(e.getMessage()), e.getMessage());
    assertEquals(false, e.getMessage().contains("must"), e.getMessage());
  }

  @Test
  void readEntriesCheckNamesBeforeTheHandle() {
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.headObject(0, null, "k"));
    assertLocalFailure("key must not be null", () -> NativeKivClient.headObject(0, "b", null));
    assertReachesLookup(h -> NativeKivClient.headObject(h, "", ""));
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.getFileStatus(0, null, null));
    assertLocalFailure("key must not be null", () -> NativeKivClient.getFileStatus(0, "b", null));
    assertReachesLookup(h -> NativeKivClient.getFileStatus(h, "b", "k"));
    assertReachesCore(h -> NativeKivClient.headObject(h, "bucket", "key"));
    assertReachesCore(h -> NativeKivClient.getFileStatus(h, "bucket", "key"));
  }

  @Test
  void putEntriesBuildWriteOptionsFirst() {
    assertLocalFailure("writeOptions must not be null",
        () -> NativeKivClient.putObjectV2(0, null, null, null, null));
    assertLocalFailure(CANNED_ACL_VALUES, () -> NativeKivClient.putObjectV2(0, null, null, null,
        new NativeWriteOptions().setCannedAcl("Private")));
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.putObjectV2(0, null, null, null, new NativeWriteOptions()));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.putObject(0, "b", null, null, null, null, false));
    assertReachesLookup(h -> NativeKivClient.putObject(h, "b", "k", null, "", " ", true));
    assertReachesLookup(h -> NativeKivClient.putObjectV2(h, "", "", new byte[0],
        new NativeWriteOptions().setCannedAcl("  ").setStorageClass("NO-SUCH-CLASS")));
    assertReachesCore(h -> NativeKivClient.putObject(h, "bucket", "key", new byte[] {1, 2},
        "text/plain", null, false));
    assertReachesCore(h -> NativeKivClient.putObjectV2(h, "bucket", "key", null,
        new NativeWriteOptions().setCannedAcl(" public-read ")));
  }

  @Test
  void appendEntriesBuildWriteOptionsFirst() {
    assertLocalFailure("writeOptions must not be null",
        () -> NativeKivClient.appendObjectV2(0, null, null, null, true, -1, true, -1, null));
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.appendObject(0, null, "k", null, false, 0, false, 0, null, null,
            false));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.appendObjectV2(0, "b", null, null, false, 0, false, 0,
            new NativeWriteOptions()));
    // No range check on the offset or the CRC-64.
    assertReachesLookup(h -> NativeKivClient.appendObject(h, "b", "k", new byte[3], true, -5, true,
        Long.MIN_VALUE, null, null, false));
    assertReachesLookup(h -> NativeKivClient.appendObjectV2(h, "b", "k", null, false, 7, false, 9,
        new NativeWriteOptions()));
    assertReachesCore(h -> NativeKivClient.appendObject(h, "bucket", "key", new byte[] {1}, true,
        0, false, 0, null, null, false));
  }

  @Test
  void deleteEntriesCheckNamesThenTheCannedAcl() {
    assertLocalFailure("bucket must not be null", () -> NativeKivClient.deleteObject(0, null, "k"));
    assertLocalFailure("key must not be null", () -> NativeKivClient.deleteObject(0, "b", null));
    assertReachesLookup(h -> NativeKivClient.deleteObject(h, "b", "k"));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.deleteObjectWithOptions(0, "b", null, true, "bad"));
    assertLocalFailure(CANNED_ACL_VALUES,
        () -> NativeKivClient.deleteObjectWithOptions(0, "b", "k", true, "bad"));
    assertReachesLookup(h -> NativeKivClient.deleteObjectWithOptions(h, "b", "k", true, null));
    assertReachesLookup(h -> NativeKivClient.deleteObjectWithOptions(h, "b", "k", false, " "));
    assertReachesLookup(h -> NativeKivClient.deleteObjectWithOptions(h, "b", "k", true,
        "bucket-owner-full-control "));
    assertReachesCore(h -> NativeKivClient.deleteObject(h, "bucket", "key"));
  }

  @Test
  void deleteMultiObjectsChecksEveryKey() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.deleteMultiObjects(0, null, null));
    assertLocalFailure("keys must not be null", () -> NativeKivClient.deleteMultiObjects(0, "b", null));
    assertLocalFailure("keys must not be null",
        () -> NativeKivClient.deleteMultiObjects(0, "b", new String[] {"a", null}));
    assertReachesLookup(h -> NativeKivClient.deleteMultiObjects(h, "b", new String[0]));
    assertReachesLookup(h -> NativeKivClient.deleteMultiObjects(h, "b", new String[] {"a", ""}));
  }

  @Test
  void copyEntriesConvertTheSourceThenTheDestination() {
    assertLocalFailure("writeOptions must not be null",
        () -> NativeKivClient.copyObjectV2(0, null, null, null, null, null));
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.copyObject(0, null, null, null, null, false));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.copyObject(0, "b", null, null, null, false));
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.copyObject(0, "b", "k", null, null, false));
    assertLocalFailure("key must not be null", () -> NativeKivClient.copyObjectV2(0, "b", "k", "b",
        null, new NativeWriteOptions()));
    assertReachesLookup(h -> NativeKivClient.copyObject(h, "b", "k", "b2", "k2", true));
    assertReachesLookup(h -> NativeKivClient.copyObjectV2(h, "", "", "", "",
        new NativeWriteOptions().setContentType(" text/plain ")));
  }

  @Test
  void renameObjectNamesItsKeys() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.renameObject(0, null, null, null, false, false));
    assertLocalFailure("srcKey must not be null",
        () -> NativeKivClient.renameObject(0, "b", null, null, false, false));
    assertLocalFailure("dstKey must not be null",
        () -> NativeKivClient.renameObject(0, "b", "a", null, true, true));
    assertReachesLookup(h -> NativeKivClient.renameObject(h, "b", "a", "c", true, false));
  }

  @Test
  void readObjectRangeLooksTheHandleUpBeforeTheNumbers() {
    assertLocalFailure("bucket must not be null",
        () -> NativeKivClient.readObjectRange(0, null, null, -1, -1));
    assertLocalFailure("key must not be null",
        () -> NativeKivClient.readObjectRange(0, "b", null, -1, -1));
    assertLocalFailure(INVALID_HANDLE, () -> NativeKivClient.readObjectRange(0, "b", "k", -1, -1));
    assertLocalFailure(EntryFailures.HANDLE_NOT_FOUND,
        () -> NativeKivClient.readObjectRange(UNISSUED, "b", "k", -1, 5));
    assertLocalFailure("offset must be non-negative",
        () -> NativeKivClient.readObjectRange(client.handle(), "b", "k", -1, 5));
    // A length of 0 reads nothing and sends nothing; a negative one asks for the size first.
    assertArrayEquals(new byte[0],
        NativeKivClient.readObjectRange(client.handle(), "bucket", "key", 10, 0));
    assertReachesCore(h -> NativeKivClient.readObjectRange(h, "bucket", "key", 0, -1));
    assertReachesCore(h -> NativeKivClient.readObjectRange(h, "bucket", "key", 3, 4));
  }

  @Test
  void aWriteOptionsGetterThatThrowsReachesTheCallerAsItself() {
    NativeWriteOptions throwing = new NativeWriteOptions() {
      @Override
      public String getStorageClass() {
        throw new IllegalStateException("storage class getter");
      }
    };
    IllegalStateException e = assertThrows(IllegalStateException.class,
        () -> NativeKivClient.putObjectV2(client.handle(), "b", "k", null, throwing));
    assertEquals("storage class getter", e.getMessage());
  }
}
