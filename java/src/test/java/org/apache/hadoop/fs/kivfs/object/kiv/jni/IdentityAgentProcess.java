package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;

/**
 * The tests' identity agent (kiv-identity-agent, from the system property
 * "kiv.test.identity.agent") on a Unix-domain socket: it answers the token calls in order with
 * tokens for the internal emulator's subject, each expiring the given seconds after the start.
 */
final class IdentityAgentProcess implements AutoCloseable {
  private final Process process;

  private IdentityAgentProcess(Process process) {
    this.process = process;
  }

  static IdentityAgentProcess start(Path socket, String lifetimes) throws IOException {
    String binary = System.getProperty("kiv.test.identity.agent");
    if (binary == null || binary.isEmpty()) {
      throw new IllegalStateException("system property kiv.test.identity.agent is not set");
    }
    Process process = new ProcessBuilder(List.of(binary, "--socket", socket.toString(),
        "--subject", InternalKivEmulator.TOKEN_SUBJECT, "--lifetimes", lifetimes))
        .redirectError(ProcessBuilder.Redirect.DISCARD).start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    if (!"ready".equals(out.readLine())) {
      process.destroyForcibly();
      throw new IOException("kiv-identity-agent did not start");
    }
    return new IdentityAgentProcess(process);
  }

  @Override
  public void close() {
    EmulatorProcess.stop(process);
  }
}
