package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.crc64;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.data;
import static org.apache.hadoop.fs.kivfs.object.kiv.jni.E2eSupport.unsigned;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * "dravik-kiv" clients created in each way of finding the store and each authentication mode,
 * each writing and reading back an object. Where the environment chooses (static addresses,
 * discovery, the name service, identity tokens from the environment or a file), the client runs
 * in a child JVM with that environment.
 */
class E2eInternalClientTest {
  private static final String BUCKET = "e2e-clients";
  private static InternalKivEmulator emulator;

  @TempDir Path work;

  @BeforeAll
  static void start() throws Exception {
    emulator = InternalKivEmulator.start(BUCKET);
    // The client asks discovery for the "default" cluster.
    emulator.setDiscovery(InternalKivEmulator.SERVICE, emulator.discoveryEntry());
    emulator.setDiscovery(InternalKivEmulator.NAME_SERVICE, emulator.nameServiceEntry());
    // The bucket name service sends this bucket to the store's discovery name.
    emulator.control("POST", "/_emulator/names/buckets?bucket=" + BUCKET,
        "{\"qsn\":[{\"qsn\":\"" + InternalKivEmulator.SERVICE
            + "\",\"weight\":1,\"idc\":\"\",\"cluster\":\"\"}],\"endpoint_weight\":1}");
  }

  @AfterAll
  static void stop() {
    if (emulator != null) emulator.close();
  }

  /** Writes an object through `handle`, reads it back whole and in part, checks bytes and CRC. */
  private static void roundTrip(long handle, String key) {
    byte[] body = data(300_000, key.hashCode());
    HashMap<String, Object> put =
        NativeKivClient.putObject(handle, BUCKET, key, body, null, null, false);
    assertEquals(unsigned(crc64(body)), put.get("crc64"), key);
    assertArrayEquals(body, E2eSupport.readAll(handle, BUCKET, key, 1 << 16), key);
    byte[] part = NativeKivClient.readObjectRange(handle, BUCKET, key, 1000, 5000);
    E2eSupport.assertRangeRead(body, part, 1000, key);
    assertEquals((long) body.length, NativeKivClient.headObject(handle, BUCKET, key).get("size"));
  }

  static Stream<Arguments> configurations() {
    String token = InternalKivEmulator.identityToken(3600);
    List<Arguments> cases = new ArrayList<>();
    cases.add(Arguments.of("fixed endpoint, signed",
        (Function<NativeKivClientConfig, NativeKivClientConfig>) c -> c));
    cases.add(Arguments.of("identity token with the request",
        (Function<NativeKivClientConfig, NativeKivClientConfig>) c ->
            c.setAuthMode("JOR_ACP").setAccessKey("").setSecretKey("").setJorToken(token)));
    cases.add(Arguments.of("identity token exchanged for keys",
        (Function<NativeKivClientConfig, NativeKivClientConfig>) c ->
            c.setAuthMode("JOR_TO_AKSK").setAccessKey("").setSecretKey("").setJorToken(token)
                .setUserServiceName("e2e-service")));
    return cases.stream();
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("configurations")
  void createsAClientThatWritesAndReads(
      String name, Function<NativeKivClientConfig, NativeKivClientConfig> configure) {
    try (TestClients.Client client =
        TestClients.create(configure.apply(emulator.clientConfig()))) {
      roundTrip(client.handle(), "in-jvm/" + name.replace(' ', '-'));
    }
  }

  private static int refusedPort() throws Exception {
    try (ServerSocket socket = new ServerSocket(0)) {
      return socket.getLocalPort();
    }
  }

  /**
   * How one child JVM finds the store and authenticates; up to `settling` rounds may fail and the
   * last ones must pass. A refused connection is not retried: a refusing address fails the
   * requests sent to it until its third failure takes it out of service, once in each of the
   * client's address managers (writes and reads have their own).
   */
  record ChildCase(String name, int settling, Map<String, String> environment,
      Map<String, String> properties) {
    @Override
    public String toString() {
      return name;
    }
  }

  Stream<ChildCase> childCases() throws Exception {
    String discovery = String.valueOf(emulator.discoveryPort());
    Map<String, String> agent = Map.of("CONSUL_HTTP_HOST", "127.0.0.1",
        "CONSUL_HTTP_PORT", discovery, "DRAVIK_HOST_IP", "127.0.0.1");
    // Without a fixed endpoint the client signs for no region, which the emulator refuses, so
    // these clients send an identity token instead of a signature.
    Map<String, String> token = Map.of("probe.auth", "JOR_ACP",
        "probe.jor", InternalKivEmulator.identityToken(3600));
    Map<String, String> jor = Map.of("probe.auth", "JOR_ACP");
    Path tokenFile = work.resolve("token");
    Files.writeString(tokenFile, InternalKivEmulator.identityToken(3600));
    String local = "127.0.0.1:" + emulator.port();
    return Stream.of(
        new ChildCase("static addresses, a refusing one first", 6,
            Map.of("TEST_KIVAPI_ADDR", "127.0.0.1:" + refusedPort() + ";" + local), token),
        new ChildCase("discovery of the service name", 0,
            merge(agent, Map.of("KIV_FORCE_QSN", InternalKivEmulator.SERVICE)), token),
        new ChildCase("bucket name service", 0, agent,
            merge(token, Map.of("probe.useQel", "true"))),
        new ChildCase("identity token from the environment", 0,
            Map.of("TEST_KIVAPI_ADDR", local,
                "SEC_TOKEN_STRING", InternalKivEmulator.identityToken(3600)), jor),
        new ChildCase("identity token from a file", 0,
            Map.of("TEST_KIVAPI_ADDR", local, "SEC_TOKEN_PATH", tokenFile.toString(),
                "JOR_AGENT_SOCKET_PATH", work.resolve("no-agent.sock").toString()), jor));
  }

  private static Map<String, String> merge(Map<String, String> a, Map<String, String> b) {
    Map<String, String> out = new HashMap<>(a);
    out.putAll(b);
    return out;
  }

  @Test
  void createsClientsWhoseEnvironmentChoosesTheStoreAndToken() throws Exception {
    List<String> failures = new ArrayList<>();
    for (ChildCase c : (Iterable<ChildCase>) childCases()::iterator) {
      Map<String, String> properties = merge(Map.of("probe.bucket", BUCKET,
          "probe.region", InternalKivEmulator.REGION), c.properties());
      try (ChildProbe probe = new ChildProbe(c.environment(), properties, work.resolve("probe.log"))) {
        String created = probe.created();
        List<String> rounds = new ArrayList<>();
        // A settling client runs long enough for every address manager it holds to have met
        // the refusing address a few times.
        int count = c.settling() == 0 ? 3 : 40;
        for (int i = 0; created.equals("OK") && i < count; i++) {
          rounds.add(probe.send("round child/" + i));
        }
        long failed = rounds.stream().filter(a -> !a.equals("OK")).count();
        int tail = Math.min(5, rounds.size());
        boolean settled = rounds.size() == count
            && rounds.subList(rounds.size() - tail, rounds.size()).stream().allMatch("OK"::equals);
        if (!created.equals("OK") || failed > c.settling() || !settled) {
          failures.add(c + ": " + created + " " + rounds);
        }
      }
    }
    assertEquals(List.of(), failures);
  }

  @Test
  void takesTheTokenFromTheIdentityAgent() throws Exception {
    Path socket = work.resolve("agent.sock");
    IdentityAgentProcess agent = IdentityAgentProcess.start(socket, "3600");
    try (ChildProbe probe = new ChildProbe(
             Map.of("TEST_KIVAPI_ADDR", "127.0.0.1:" + emulator.port(),
                 "JOR_AGENT_SOCKET_PATH", socket.toString()),
             Map.of("probe.bucket", BUCKET, "probe.region", InternalKivEmulator.REGION,
                 "probe.auth", "JOR_ACP"),
             work.resolve("probe.log"))) {
      assertEquals("OK", probe.created());
      assertEquals("OK", probe.send("round agent/first"));
      // The agent gone, the token it gave is still valid and still used.
      agent.close();
      assertEquals("OK", probe.send("round agent/after"));
    } finally {
      agent.close();
    }
  }
}
