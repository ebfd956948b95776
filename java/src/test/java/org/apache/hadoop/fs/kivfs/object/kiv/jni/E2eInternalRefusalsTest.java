package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.EntryFailures.assertLocalFailure;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * What a "dravik-kiv" client refuses that the public-cloud one does: each entry fails locally
 * with its own message and the store sees no request. Skipped while the backend is not built.
 */
class E2eInternalRefusalsTest {
  private static final String BUCKET = "e2e-refusals";
  private static InternalKivEmulator emulator;
  private static TestClients.Client client;

  @BeforeAll
  static void start() throws Exception {
    assumeTrue(InternalKivEmulator.available(), "no internal emulator");
    emulator = InternalKivEmulator.start(BUCKET);
    client = E2eBackend.client(emulator.clientConfig());
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  record Refusal(String message, Executable call) {}

  @Test
  void refusedEntriesSendNothing() {
    long h = client.handle();
    List<Refusal> refusals = List.of(
        new Refusal("create_bucket not supported for dravik_kiv client",
            () -> NativeKivClient.createBucket(h, "another-bucket")),
        new Refusal("delete_bucket not supported for dravik_kiv client",
            () -> NativeKivClient.deleteBucket(h, BUCKET)),
        new Refusal("get_symlink not supported for dravik_kiv client",
            () -> NativeKivClient.getSymlink(h, BUCKET, "link")),
        new Refusal("rename_object::recursive_mkdir is not supported for dravik_kiv client",
            () -> NativeKivClient.renameObject(h, BUCKET, "a", "b/c", true, false)),
        new Refusal("put_object_from_buffer::storage_class is not supported for dravik_kiv client",
            () -> NativeKivClient.putObject(h, BUCKET, "k", new byte[] {1}, null, "STANDARD_IA",
                false)));
    emulator.clearJournal(InternalKivEmulator.Service.STORE);
    for (Refusal r : refusals) assertLocalFailure(r.message(), r.call());
    assertEquals(List.of(),
        E2eSupport.journal(emulator.journal(InternalKivEmulator.Service.STORE)));
  }
}
