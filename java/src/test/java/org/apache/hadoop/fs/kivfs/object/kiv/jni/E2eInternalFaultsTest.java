package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Faults a "dravik-kiv" client lives through: 503 storms within and beyond its retries, access
 * keys replaced while requests run, discovery answers that change under a running client, an
 * identity token that expires and is fetched again, and the agent gone while its token is still
 * valid.
 */
class E2eInternalFaultsTest {
  private static final String BUCKET = "e2e-faults";
  private static final int RETRIES = 3;
  /** How long a running client may take to follow a change it has to notice by itself. */
  private static final long FOLLOW_MS = 90_000;
  /** The key of the rounds after a discovery answer changed. */
  private static final String AFTER = "round-after";
  private static InternalKivEmulator emulator;
  private static TestClients.Client client;

  @TempDir Path work;

  @BeforeAll
  static void start() throws Exception {
    emulator = InternalKivEmulator.start(BUCKET);
    client = TestClients.create(emulator.clientConfig().setMaxRetryCount(RETRIES));
  }

  @AfterAll
  static void stop() {
    if (client != null) client.close();
    if (emulator != null) emulator.close();
  }

  @AfterEach
  void clearFaults() {
    emulator.clearFaults(InternalKivEmulator.Service.STORE);
  }

  private static long h() {
    return client.handle();
  }

  private static long count(String operation) {
    return E2eSupport.journal(emulator.journal(InternalKivEmulator.Service.STORE)).stream()
        .filter(r -> r.operation().equals(operation)).count();
  }

  @Test
  void a503StormWithinTheRetriesEndsInSuccessAndOneBeyondThemReachesJava() {
    NativeKivClient.putObject(h(), BUCKET, "storm", new byte[] {1, 2, 3}, null, null, false);
    emulator.clearJournal(InternalKivEmulator.Service.STORE);
    emulator.addFault(InternalKivEmulator.Service.STORE,
        "{\"op\":\"HeadObject\",\"key_prefix\":\"storm\",\"times\":2,\"status\":503}");
    assertEquals(3L, NativeKivClient.headObject(h(), BUCKET, "storm").get("size"));
    assertEquals(3, count("HeadObject"));

    emulator.clearJournal(InternalKivEmulator.Service.STORE);
    emulator.addFault(InternalKivEmulator.Service.STORE,
        "{\"op\":\"HeadObject\",\"key_prefix\":\"storm\",\"times\":0,\"status\":503}");
    NativeKivException e = assertThrows(NativeKivException.class,
        () -> NativeKivClient.headObject(h(), BUCKET, "storm"));
    assertEquals(503, e.getStatusCode(), e.getMessage());
    assertEquals(RETRIES + 1, count("HeadObject"));
  }

  @Test
  void keysReplacedWhileRequestsRunOnOtherThreads() throws Exception {
    emulator.control("POST", "/_emulator/keys",
        "{\"AccessKey\":\"second-key\",\"SecretKey\":\"second-secret\"}");
    NativeKivClient.putObject(h(), BUCKET, "refresh", new byte[] {7}, null, null, false);
    AtomicBoolean refreshing = new AtomicBoolean(true);
    List<String> failures = Collections.synchronizedList(new ArrayList<>());
    ExecutorService pool = Executors.newFixedThreadPool(4);
    try {
      List<Future<?>> callers = new ArrayList<>();
      for (int t = 0; t < 4; t++) {
        callers.add(pool.submit(() -> {
          while (refreshing.get()) {
            try {
              NativeKivClient.headObject(h(), BUCKET, "refresh");
            } catch (NativeKivException e) {
              failures.add(e.getMessage());
            }
          }
        }));
      }
      for (int i = 0; i < 200; i++) {
        if (i % 2 == 0) {
          NativeKivClient.refreshCredential(h(), "second-key", "second-secret", null);
        } else {
          NativeKivClient.refreshCredential(h(), InternalKivEmulator.ACCESS_KEY,
              emulator.secretKey(), null);
        }
      }
      refreshing.set(false);
      for (Future<?> caller : callers) caller.get(60, TimeUnit.SECONDS);
    } finally {
      refreshing.set(false);
      pool.shutdownNow();
    }
    assertEquals(List.of(), failures);
  }

  @Test
  void followsDiscoveryAnswersThatChangeWhileItRuns() throws Exception {
    try (InternalKivEmulator other = InternalKivEmulator.start(BUCKET)) {
      emulator.setDiscovery(InternalKivEmulator.SERVICE, emulator.discoveryEntry());
      Map<String, String> environment = Map.of("CONSUL_HTTP_HOST", "127.0.0.1",
          "CONSUL_HTTP_PORT", String.valueOf(emulator.discoveryPort()),
          "DRAVIK_HOST_IP", "127.0.0.1", "KIV_FORCE_QSN", InternalKivEmulator.SERVICE);
      // Unsigned: without a fixed endpoint a signature names no region, which the emulator
      // refuses.
      Map<String, String> properties = Map.of("probe.bucket", BUCKET,
          "probe.region", InternalKivEmulator.REGION, "probe.auth", "JOR_ACP",
          "probe.jor", InternalKivEmulator.identityToken(3600));
      try (ChildProbe probe = new ChildProbe(environment, properties, work.resolve("probe.log"));
          TestClients.Client onOther = TestClients.create(other.clientConfig())) {
        assertEquals("OK", probe.created());
        assertEquals("OK", probe.send("round before"));
        // The client takes up the new answer when its cached one runs out, which may be between
        // a round's write and its read-back, and may fall back to the old answer while a refresh
        // fails. Both stores hold the rounds' object with the same bytes beforehand, so a round
        // passes whichever store each of its requests reaches; the other store's journal then
        // shows whether the client's own writes went there.
        InternalClientProbe.round(h(), BUCKET, AFTER);
        InternalClientProbe.round(onOther.handle(), BUCKET, AFTER);
        other.clearJournal(InternalKivEmulator.Service.STORE);
        emulator.setDiscovery(InternalKivEmulator.SERVICE, other.discoveryEntry());
        long until = System.currentTimeMillis() + FOLLOW_MS;
        boolean moved = false;
        while (!moved && System.currentTimeMillis() < until) {
          assertEquals("OK", probe.send("round " + AFTER));
          moved = E2eSupport.journal(other.journal(InternalKivEmulator.Service.STORE)).stream()
              .anyMatch(r -> r.operation().equals("PutObject"));
        }
        assertTrue(moved, "the client never reached the store that discovery named");
      }
    }
  }

  /** Rounds until one passes, while the first token nears its end; the last answer. */
  private static String roundUntilTokenRenewed(ChildProbe probe) throws Exception {
    long until = System.currentTimeMillis() + FOLLOW_MS;
    String answer;
    do {
      answer = probe.send("round token/refreshed");
    } while (!answer.equals("OK") && System.currentTimeMillis() < until);
    return answer;
  }

  @Test
  void fetchesAnExpiringTokenAgainAndKeepsAValidOneWhenTheAgentIsGone() throws Exception {
    Path socket = work.resolve("agent.sock");
    IdentityAgentProcess agent = IdentityAgentProcess.start(socket, "2,3600");
    Map<String, String> environment = Map.of("TEST_KIVAPI_ADDR", "127.0.0.1:" + emulator.port(),
        "JOR_AGENT_SOCKET_PATH", socket.toString());
    Map<String, String> properties = Map.of("probe.bucket", BUCKET,
        "probe.region", InternalKivEmulator.REGION, "probe.auth", "JOR_ACP");
    try (ChildProbe probe = new ChildProbe(environment, properties, work.resolve("probe.log"))) {
      assertEquals("OK", probe.created());
      // Ten minutes on, the store refuses the first token; only the one fetched again passes.
      emulator.setClockOffset(600);
      assertEquals("OK", roundUntilTokenRenewed(probe));
      agent.close();
      assertEquals("OK", probe.send("round token/agent-gone"));
    } finally {
      agent.close();
      emulator.setClockOffset(0);
    }
  }
}
