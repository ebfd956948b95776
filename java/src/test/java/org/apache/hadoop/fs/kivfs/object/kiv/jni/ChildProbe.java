package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * An {@link InternalClientProbe} in a child JVM with the given environment and properties:
 * send it commands, read its one-line answers. Its standard error goes to `log`.
 */
final class ChildProbe implements AutoCloseable {
  private final Process process;
  private final PrintWriter commands;
  private final BufferedReader answers;

  ChildProbe(Map<String, String> environment, Map<String, String> properties, Path log)
      throws IOException {
    List<String> command = new ArrayList<>();
    command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    command.add("-Xcheck:jni");
    command.add("-Djava.library.path=" + System.getProperty("kiv.test.library.path"));
    properties.forEach((k, v) -> command.add("-D" + k + "=" + v));
    command.add("-cp");
    command.add(System.getProperty("kiv.test.class.path"));
    command.add(InternalClientProbe.class.getName());
    ProcessBuilder builder = new ProcessBuilder(command).redirectError(log.toFile());
    builder.environment().putAll(environment);
    process = builder.start();
    commands = new PrintWriter(process.getOutputStream(), true, StandardCharsets.UTF_8);
    answers = new BufferedReader(
        new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
  }

  /** The answer to the client's creation. */
  String created() throws IOException {
    return answer();
  }

  /** Sends one command and returns its answer ("OK" or "FAILED ..."). */
  String send(String line) throws IOException {
    commands.println(line);
    return answer();
  }

  private String answer() throws IOException {
    String line = answers.readLine();
    return line == null ? "FAILED the probe ended" : line;
  }

  @Override
  public void close() throws IOException {
    commands.println("quit");
    try {
      if (!process.waitFor(30, TimeUnit.SECONDS)) process.destroyForcibly();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      process.destroyForcibly();
    }
  }
}
