package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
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

  private final Process process;
  private final int port;
  private final String secretKey;
  private final HttpClient http =
      HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(5)).build();

  private KivEmulator(Process process, int port, String secretKey) {
    this.process = process;
    this.port = port;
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
    Process process =
        new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD).start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    String line = out.readLine();
    if (line == null) {
      process.destroyForcibly();
      throw new IOException("kiv-emulator printed no port");
    }
    return new KivEmulator(process, Integer.parseInt(line.trim()), secret);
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
    return new NativeKivClientConfig()
        .setBackendType("orvane-kiv")
        .setEndpoint(endpoint())
        .setRegion(REGION)
        .setAuthMode("AKSK")
        .setAccessKey(ACCESS_KEY)
        .setSecretKey(secretKey)
        .setEnableCrc(true)
        .setMaxRetryCount(3)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(5_000);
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
    HttpRequest.Builder request =
        HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + path))
            .timeout(Duration.ofSeconds(10));
    request.method(method, body == null ? HttpRequest.BodyPublishers.noBody()
                                        : HttpRequest.BodyPublishers.ofString(body));
    try {
      HttpResponse<String> response = http.send(request.build(), HttpResponse.BodyHandlers.ofString());
      if (response.statusCode() >= 300) {
        throw new IllegalStateException(
            method + " " + path + " answered " + response.statusCode() + ": " + response.body());
      }
      return response.body();
    } catch (IOException e) {
      throw new IllegalStateException(method + " " + path + " failed", e);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IllegalStateException(method + " " + path + " interrupted", e);
    }
  }

  @Override
  public void close() {
    process.destroy();
    try {
      if (!process.waitFor(5, java.util.concurrent.TimeUnit.SECONDS)) {
        process.destroyForcibly();
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      process.destroyForcibly();
    }
  }
}
