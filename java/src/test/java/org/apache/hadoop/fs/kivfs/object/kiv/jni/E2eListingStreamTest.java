package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * List and walk streams through the real library against kiv-emulator: pages in order, the
 * read streams a list stream opens ahead for its objects return their bytes, a close with
 * unread pages returns promptly, and a walk visits every folder once.
 */
class E2eListingStreamTest {
  private static final String BUCKET = "listing-streams";
  private static KivEmulator emulator;
  private static TestClients.Client client;
  private static final Map<String, byte[]> stored = new TreeMap<>();

  @BeforeAll
  static void start() throws Exception {
    emulator = KivEmulator.start(BUCKET + ":fns");
    client = TestClients.create(E2eSupport.config(emulator).setRequestTimeoutMs(30_000));
    for (int i = 0; i < 12; i++) {
      String key = "dir/" + (i % 3) + "/obj" + i;
      byte[] body = data(50_000 + i * 1000, i);
      NativeKivClient.putObject(h(), BUCKET, key, body, null, null, false);
      stored.put(key, body);
    }
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  private static long h() {
    return client.handle();
  }

  @SuppressWarnings("unchecked")
  @Test
  void listedObjectsComeWithStreamsThatReturnTheirBytes() {
    long list = NativeKivClient.openListStream(h(), BUCKET, "dir/", 5, null, false, null, null,
        2, 3, false, false, 0);
    HashMap<String, Object> status = NativeKivClient.getListStreamStatus(list);
    assertEquals("dir/", status.get("prefix"));
    assertEquals(5L, status.get("maxKeys"));
    int seen = 0;
    for (;;) {
      HashMap<String, Object> batch = NativeKivClient.nextListBatch(list);
      List<Map<String, Object>> objects = (List<Map<String, Object>>) batch.get("objects");
      List<Long> handles = (List<Long>) batch.get("readStreamHandles");
      if ((Boolean) batch.get("endOfStream")) {
        assertTrue(objects.isEmpty() && handles.isEmpty());
        break;
      }
      assertEquals(objects.size(), handles.size());
      for (int i = 0; i < objects.size(); i++) {
        String key = (String) objects.get(i).get("key");
        assertArrayEquals(stored.get(key), E2eSupport.readStreamToEnd(handles.get(i)), key);
        NativeKivClient.closeReadStream(handles.get(i));
        seen++;
      }
    }
    assertEquals(stored.size(), seen);
    NativeKivClient.closeListStream(list);
    NativeKivClient.closeListStream(list);
  }

  @SuppressWarnings("unchecked")
  @Test
  void batchesTakenByTwoThreadsAtOnceEachCarryTheirOwnPosition() throws Exception {
    long list = NativeKivClient.openListStream(h(), BUCKET, "dir/", 2, null, false, null, null,
        4, 0, false, false, 0);
    List<HashMap<String, Object>> batches =
        java.util.Collections.synchronizedList(new java.util.ArrayList<>());
    List<Throwable> failures = java.util.Collections.synchronizedList(new java.util.ArrayList<>());
    Runnable take = () -> {
      try {
        for (;;) {
          HashMap<String, Object> batch = NativeKivClient.nextListBatch(list);
          if ((Boolean) batch.get("endOfStream")) return;
          batches.add(batch);
        }
      } catch (Throwable t) {
        failures.add(t);
      }
    };
    Thread first = new Thread(take);
    Thread second = new Thread(take);
    first.start();
    second.start();
    first.join();
    second.join();
    NativeKivClient.closeListStream(list);
    assertTrue(failures.isEmpty(), () -> failures.toString());
    // A batch's token is the one its page was listed with: listing again with it
    // gives the page that starts with the batch's first key.
    int seen = 0;
    for (HashMap<String, Object> batch : batches) {
      List<Map<String, Object>> objects = (List<Map<String, Object>>) batch.get("objects");
      seen += objects.size();
      String token = (String) batch.get("currentContinuationToken");
      assertEquals("dir/", batch.get("currentPrefix"));
      HashMap<String, Object> page = NativeKivClient.listObjects(h(), BUCKET, "dir/", 2, null,
          token.isEmpty() ? null : token, null);
      List<Map<String, Object>> listed = (List<Map<String, Object>>) page.get("objects");
      assertEquals(objects.get(0).get("key"), listed.get(0).get("key"), token);
    }
    assertEquals(stored.size(), seen);
  }

  @Test
  void closingWithUnreadPagesReturnsPromptly() {
    long list = NativeKivClient.openListStream(h(), BUCKET, "", 2, null, false, null, null, 4, 1,
        false, false, 0);
    NativeKivClient.nextListBatch(list);
    assertTimeoutPreemptively(Duration.ofSeconds(10), () -> NativeKivClient.closeListStream(list));
  }

  @SuppressWarnings("unchecked")
  @Test
  void aWalkVisitsEveryFolderOnce() {
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.openWalkStream(h(), BUCKET, "", 10, true, 0));
    assertEquals("maxDepth must be positive when present", e.getMessage());
    long walk = NativeKivClient.openWalkStream(h(), BUCKET, "dir/", 2, false, 0);
    TreeSet<String> keys = new TreeSet<>();
    for (;;) {
      HashMap<String, Object> batch = NativeKivClient.nextWalkBatch(walk);
      if ((Boolean) batch.get("endOfStream")) break;
      for (Map<String, Object> o : (List<Map<String, Object>>) batch.get("objects")) {
        assertTrue(keys.add((String) o.get("key")), "twice: " + o.get("key"));
      }
    }
    assertEquals(stored.keySet(), keys);
    NativeKivClient.closeWalkStream(walk);
  }

  @SuppressWarnings("unchecked")
  @Test
  void listedVersionsComeWithStreamsToo() {
    long list = NativeKivClient.openListVersionStream(h(), BUCKET, "dir/", 4, null, false, null,
        null, 2, 2, false, false, 0);
    assertEquals("dir/", NativeKivClient.getListVersionStreamStatus(list).get("prefix"));
    int seen = 0;
    for (;;) {
      HashMap<String, Object> batch = NativeKivClient.nextListVersionBatch(list);
      if ((Boolean) batch.get("endOfStream")) break;
      List<Map<String, Object>> versions = (List<Map<String, Object>>) batch.get("versions");
      List<Long> handles = (List<Long>) batch.get("readStreamHandles");
      assertEquals(versions.size(), handles.size());
      for (int i = 0; i < versions.size(); i++) {
        String key = (String) versions.get(i).get("key");
        assertArrayEquals(stored.get(key), E2eSupport.readStreamToEnd(handles.get(i)), key);
        NativeKivClient.abortReadStream(handles.get(i));
        seen++;
      }
    }
    assertEquals(stored.size(), seen);
    NativeKivClient.closeListVersionStream(list);
  }

  @Test
  void statusReportsTheSettingsEachKindOfStreamWasOpenedWith() {
    long list = NativeKivClient.openListStream(h(), BUCKET, "p/", 7, "/", true, "token", "p/a",
        3, 0, false, false, 0);
    long versions = NativeKivClient.openListVersionStream(h(), BUCKET, "q/", 8, "", false,
        "q/k", "v1", 4, 0, false, false, 0);
    try {
      assertStatus(NativeKivClient.getListStreamStatus(list),
          Map.of("bucket", BUCKET, "prefix", "p/", "delimiter", "/", "delimiterRecursive", true,
              "maxKeys", 7L, "continuationToken", "token", "startAfter", "p/a",
              "listBackgroundBufferCount", 3L));
      assertStatus(NativeKivClient.getListVersionStreamStatus(versions),
          Map.of("bucket", BUCKET, "prefix", "q/", "delimiter", "", "delimiterRecursive", false,
              "maxKeys", 8L, "keyMarker", "q/k", "versionIdMarker", "v1",
              "listBackgroundBufferCount", 4L));
    } finally {
      NativeKivClient.closeListStream(list);
      NativeKivClient.closeListVersionStream(versions);
    }
  }

  private static void assertStatus(HashMap<String, Object> status, Map<String, Object> expected) {
    for (Map.Entry<String, Object> e : expected.entrySet())
      assertEquals(e.getValue(), status.get(e.getKey()), e.getKey());
  }
}
