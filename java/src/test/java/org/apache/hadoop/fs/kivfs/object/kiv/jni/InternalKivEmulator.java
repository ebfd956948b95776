package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.UUID;

/**
 * A kiv-internal-emulator process on free loopback ports for end-to-end tests: the object store,
 * its consul-style discovery agent and its bucket name service, with the control API (buckets,
 * keys, fault rules, journals, discovery answers, refused listeners). The binary comes from the
 * system property "kiv.test.internal.emulator"; every instance gets its own random secret key.
 */
final class InternalKivEmulator implements AutoCloseable {
  static final String REGION = "e2e-internal";
  static final String ACCESS_KEY = "e2e-internal-access-key";
  static final String TOKEN_SUBJECT = "spiffe://e2e.test/kiv-client";
  /** The discovery name of the bucket name service. */
  static final String NAME_SERVICE = "kiv.access.qel";
  /** The discovery name the store is registered under. */
  static final String SERVICE = "kiv.e2e.store";

  /** The three services, as the control API names them. */
  enum Service {
    STORE("store"),
    DISCOVERY("discovery"),
    NAMES("names");

    final String wire;

    Service(String wire) {
      this.wire = wire;
    }
  }

  private final EmulatorProcess process;
  private final String secretKey;

  private InternalKivEmulator(EmulatorProcess process, String secretKey) {
    this.process = process;
    this.secretKey = secretKey;
  }

  /** Starts the emulator with the given buckets ("name" or "name:versioned"). */
  static InternalKivEmulator start(String... buckets) throws IOException {
    return start(REGION, buckets);
  }

  /**
   * Starts the emulator for clients that find the store through discovery under {@link #SERVICE}:
   * they sign with an empty region, so the store expects exactly that ("--region ''").
   */
  static InternalKivEmulator startForDiscovery(String... buckets) throws IOException {
    return start("", buckets);
  }

  private static InternalKivEmulator start(String region, String... buckets) throws IOException {
    String binary = System.getProperty("kiv.test.internal.emulator");
    if (binary == null || binary.isEmpty()) {
      throw new IllegalStateException("system property kiv.test.internal.emulator is not set");
    }
    String secret = UUID.randomUUID().toString().replace("-", "");
    List<String> command = new ArrayList<>(List.of(binary,
        "--port", "0", "--address", "127.0.0.1", "--print-port", "--domain", "localhost",
        "--region", region, "--access-key", ACCESS_KEY + ":" + secret, "--token-subject",
        TOKEN_SUBJECT, "--service", SERVICE));
    for (String bucket : buckets) {
      command.add("--bucket");
      command.add(bucket);
    }
    // The store, discovery and name-service ports, one a line.
    return new InternalKivEmulator(EmulatorProcess.start(command, 3), secret);
  }

  int port() {
    return process.port(0);
  }

  int discoveryPort() {
    return process.port(1);
  }

  int nameServicePort() {
    return process.port(2);
  }

  String endpoint() {
    return "http://127.0.0.1:" + port();
  }

  String secretKey() {
    return secretKey;
  }

  /** A "dravik-kiv" configuration with a fixed endpoint, access keys and CRC-64 on. */
  NativeKivClientConfig clientConfig() {
    return EmulatorProcess.signedConfig("dravik-kiv", endpoint(), REGION, ACCESS_KEY, secretKey);
  }

  /**
   * An identity token of the shape the store accepts (its signature is not checked), for the
   * emulator's subject, expiring `secondsFromNow` from now.
   */
  static String identityToken(long secondsFromNow) {
    Base64.Encoder url = Base64.getUrlEncoder().withoutPadding();
    long exp = System.currentTimeMillis() / 1000 + secondsFromNow;
    String header = url.encodeToString(
        "{\"alg\":\"ES256\",\"typ\":\"JWT\"}".getBytes(StandardCharsets.UTF_8));
    String claims = url.encodeToString(("{\"sub\":\"" + TOKEN_SUBJECT + "\",\"exp\":" + exp
        + ",\"aud\":[\"kiv\"]}").getBytes(StandardCharsets.UTF_8));
    return header + "." + claims + "." + url.encodeToString("e2e".getBytes(StandardCharsets.UTF_8));
  }

  /** Adds a fault rule (a JSON object such as {"op":"GetObject","action":"status",...}). */
  void addFault(Service service, String ruleJson) {
    control("POST", "/_emulator/faults?service=" + service.wire, ruleJson);
  }

  void clearFaults(Service service) {
    control("DELETE", "/_emulator/faults?service=" + service.wire, null);
  }

  /** The service's request journal as the emulator's JSON array text. */
  String journal(Service service) {
    return control("GET", "/_emulator/journal?service=" + service.wire, null);
  }

  void clearJournal(Service service) {
    control("DELETE", "/_emulator/journal?service=" + service.wire, null);
  }

  void createBucket(String name) {
    control("POST", "/_emulator/buckets?name=" + name, null);
  }

  /** Replaces what the discovery agent answers for `name` ("[{"Host","Port","Tags"}]"). */
  void setDiscovery(String name, String servicesJson) {
    control("POST", "/_emulator/discovery/services?name=" + name, servicesJson);
  }

  /** This store as one discovery answer, in the cluster a client asks for by default. */
  String discoveryEntry() {
    return entry(port());
  }

  /** The bucket name service as one discovery answer, as {@link #discoveryEntry()}. */
  String nameServiceEntry() {
    return entry(nameServicePort());
  }

  private static String entry(int port) {
    return "[{\"Host\":\"127.0.0.1\",\"Port\":" + port
        + ",\"Tags\":{\"cluster\":\"default\"}}]";
  }

  /** Closes (refusing connections) or reopens the listener of the discovery or name service. */
  void setRefusing(Service service, boolean refuse) {
    control("POST", "/_emulator/" + (refuse ? "refuse" : "accept") + "?service=" + service.wire,
        null);
  }

  /** Sets the store's clock `seconds` ahead of the real one (0 sets it back). */
  void setClockOffset(long seconds) {
    control("POST", "/_emulator/clock?offset-seconds=" + seconds, null);
  }

  String control(String method, String path, String body) {
    return process.control(method, path, body);
  }

  @Override
  public void close() {
    process.close();
  }
}
