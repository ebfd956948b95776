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
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * An emulator process started for a test: the ports it printed on start, calls to its control
 * API on the loopback port, and its stop.
 */
final class EmulatorProcess implements AutoCloseable {
  private final Process process;
  private final int[] ports;
  private final HttpClient http =
      HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(5)).build();

  private EmulatorProcess(Process process, int[] ports) {
    this.process = process;
    this.ports = ports;
  }

  /** Starts `command` and reads the `portCount` ports it prints, one a line. */
  static EmulatorProcess start(List<String> command, int portCount) throws IOException {
    Process process =
        new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD).start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    int[] ports = new int[portCount];
    for (int i = 0; i < portCount; i++) {
      String line = out.readLine();
      if (line == null) {
        process.destroyForcibly();
        throw new IOException(command.get(0) + " printed no port");
      }
      ports[i] = Integer.parseInt(line.trim());
    }
    return new EmulatorProcess(process, ports);
  }

  /** A signed client of an emulator with short time-outs, three retries and CRC-64 on. */
  static NativeKivClientConfig signedConfig(
      String backendType, String endpoint, String region, String accessKey, String secretKey) {
    return new NativeKivClientConfig()
        .setBackendType(backendType)
        .setEndpoint(endpoint)
        .setRegion(region)
        .setAuthMode("AKSK")
        .setAccessKey(accessKey)
        .setSecretKey(secretKey)
        .setEnableCrc(true)
        .setMaxRetryCount(3)
        .setConnectionTimeoutMs(2_000)
        .setRequestTimeoutMs(5_000);
  }

  /** The i-th printed port. */
  int port(int i) {
    return ports[i];
  }

  /** A control call on the first port; an answer of 300 or more fails the test. */
  String control(String method, String path, String body) {
    HttpRequest.Builder request =
        HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + ports[0] + path))
            .timeout(Duration.ofSeconds(10));
    request.method(method, body == null ? HttpRequest.BodyPublishers.noBody()
                                        : HttpRequest.BodyPublishers.ofString(body));
    try {
      HttpResponse<String> response =
          http.send(request.build(), HttpResponse.BodyHandlers.ofString());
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
    stop(process);
  }

  /** Asks  to end, and kills it when it has not within five seconds. */
  static void stop(Process process) {
    process.destroy();
    try {
      if (!process.waitFor(5, TimeUnit.SECONDS)) process.destroyForcibly();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      process.destroyForcibly();
    }
  }
}
