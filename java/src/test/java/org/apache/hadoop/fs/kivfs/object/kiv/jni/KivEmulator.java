package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.UUID;

/**
 * A kiv-emulator process on a free loopback port for end-to-end tests, with its control API:
 * buckets, fault rules and the request journal. The binary comes from the system property
 * "kiv.test.emulator"; every instance gets its own random secret key.
 */
final class KivEmulator implements AutoCloseable {
  // Not a built-in region: a built-in one brings a control endpoint without our port.
  static final String REGION = "e2e-region";
  static final String ACCESS_KEY = "e2e-access-key";

  private final EmulatorProcess process;
  private final int port;
  private final String secretKey;

  private KivEmulator(EmulatorProcess process, String secretKey) {
    this.process = process;
    this.port = process.port(0);
    this.secretKey = secretKey;
  }

  /** Starts the emulator with the given buckets, each "name:fns" or "name:hns". */
  static KivEmulator start(String... buckets) throws IOException {
    String binary = System.getProperty("kiv.test.emulator");
    if (binary == null || binary.isEmpty()) {
      throw new IllegalStateException("system property kiv.test.emulator is not set");
    }
    String secret = UUID.randomUUID().toString().replace("-", "");
    List<String> command = new ArrayList<>(List.of(binary, "--port", "0", "--address",
        "127.0.0.1", "--print-port", "--domain", "localhost", "--region", REGION,
        "--access-key", ACCESS_KEY + ":" + secret));
    for (String bucket : buckets) {
      command.add("--bucket");
      command.add(bucket);
    }
    return new KivEmulator(EmulatorProcess.start(command, 1), secret);
  }

  int port() {
    return port;
  }

  String endpoint() {
    return "http://localhost:" + port;
  }

  String secretKey() {
    return secretKey;
  }

  /** A client configuration for this emulator with short time-outs and CRC-64 on. */
  NativeKivClientConfig clientConfig() {
    return EmulatorProcess.signedConfig("orvane-kiv", endpoint(), REGION, ACCESS_KEY, secretKey);
  }

  /** Adds a fault rule (a JSON object such as {"op":"GetObject","action":"status",...}). */
  void addFault(String ruleJson) {
    control("POST", "/_emulator/faults", ruleJson);
  }

  void clearFaults() {
    control("DELETE", "/_emulator/faults", null);
  }

  /** The request journal as the emulator's JSON array text. */
  String journal() {
    return control("GET", "/_emulator/journal", null);
  }

  void clearJournal() {
    control("DELETE", "/_emulator/journal", null);
  }

  void createBucket(String name, String type) {
    control("POST", "/_emulator/buckets?name=" + name + "&type=" + type, null);
  }

  private String control(String method, String path, String body) {
    return process.control(method, path, body);
  }

  @Override
  public void close() {
    process.close();
  }
}
