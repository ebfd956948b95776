package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A "dravik-kiv" client in discovery mode with access keys and otherwise default settings (no
 * endpoint, the service name as its qsn, no idc, cluster or address family) against the emulator
 * started with "--service NAME --region ''": it finds the store through the emulator's discovery
 * agent and its signatures are accepted. The client runs in a child JVM whose environment names
 * the agent.
 */
class E2eInternalDiscoveryTest {
  private static final String BUCKET = "e2e-discovered";

  @TempDir Path work;

  /** The environment and the properties beyond the common ones of one child JVM. */
  record Case(String name, Map<String, String> environment, Map<String, String> properties) {}

  @Test
  void aDiscoveryClientWithDefaultSettingsFindsTheStoreAndIsAccepted() throws Exception {
    try (InternalKivEmulator emulator = InternalKivEmulator.startForDiscovery(BUCKET)) {
      assertEquals(List.of(), failures(emulator));
    }
  }

  /** The cases whose answers (to the creation and two rounds) are not all "OK", with them. */
  private List<String> failures(InternalKivEmulator emulator) throws Exception {
    Map<String, String> agent = Map.of("CONSUL_HTTP_HOST", "127.0.0.1",
        "CONSUL_HTTP_PORT", String.valueOf(emulator.discoveryPort()));
    Map<String, String> forced = new HashMap<>(agent);
    forced.put("KIV_FORCE_QSN", "true");
    List<Case> cases = List.of(
        // The name service has no answer for the bucket: the client tries its built-in
        // name-service host, which a test cannot reach, then goes to its qsn.
        new Case("default settings", agent, Map.of()),
        // Discovery signs with no region whatever the configuration says.
        new Case("a region configured", agent, Map.of("probe.region", "cn-local-1")),
        new Case("the name service skipped", forced, Map.of()));
    List<String> failures = new ArrayList<>();
    for (Case c : cases) {
      Map<String, String> properties = new HashMap<>(Map.of("probe.bucket", BUCKET,
          "probe.qsn", InternalKivEmulator.SERVICE, "probe.auth", "AKSK",
          "probe.ak", InternalKivEmulator.ACCESS_KEY, "probe.sk", emulator.secretKey()));
      properties.putAll(c.properties());
      try (ChildProbe probe =
          new ChildProbe(c.environment(), properties, work.resolve("probe.log"))) {
        List<String> answers = new ArrayList<>(List.of(probe.created()));
        for (int i = 0; answers.get(answers.size() - 1).equals("OK") && i < 2; i++) {
          answers.add(probe.send("round " + c.name().replace(' ', '-') + "/" + i));
        }
        if (!answers.equals(List.of("OK", "OK", "OK"))) failures.add(c.name() + ": " + answers);
      }
    }
    return failures;
  }
}
