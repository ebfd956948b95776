package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.time.LocalDate;
import java.time.ZoneOffset;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Native logging as the "kiv.log.*" system properties set it up, one child JVM per case. */
class NativeLoggingTest {
  private static final String INITIALIZED = "Native KIV tracing initialized";
  private static final String REUSED = "Native KIV tracing reused after library reload";

  @TempDir Path work;

  record Run(int exitCode, String stdout, String stderr) {}

  private Run probe(Map<String, String> properties, String... args) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    command.add("-Xcheck:jni");
    command.add("-Djava.library.path=" + System.getProperty("kiv.test.library.path"));
    command.add("-Dprobe.main.jar=" + System.getProperty("kiv.test.main.jar"));
    properties.forEach((k, v) -> command.add("-D" + k + "=" + v));
    command.add("-cp");
    command.add(System.getProperty("kiv.test.class.path"));
    command.add(LoggingProbe.class.getName());
    command.addAll(List.of(args));
    File out = work.resolve("probe.out").toFile();
    File err = work.resolve("probe.err").toFile();
    ProcessBuilder builder =
        new ProcessBuilder(command).directory(work.toFile()).redirectOutput(out).redirectError(err);
    builder.environment().put("NO_COLOR", "1");
    Process process = builder.start();
    assertTrue(process.waitFor(120, TimeUnit.SECONDS), "probe did not finish");
    Run run =
        new Run(process.exitValue(), Files.readString(out.toPath()), Files.readString(err.toPath()));
    Files.delete(out.toPath());
    Files.delete(err.toPath());
    assertEquals(0, run.exitCode(), run.stdout() + run.stderr());
    assertFalse(run.stdout().contains("WARNING in native method"), run.stdout());
    assertTrue(run.stdout().contains("PROBE-ABI 4"), run.stdout());
    return run;
  }

  private static String today() {
    return LocalDate.now(ZoneOffset.UTC).toString();
  }

  private static Set<String> names(Path dir) throws IOException {
    try (Stream<Path> files = Files.list(dir)) {
      return new TreeSet<>(files.map(p -> p.getFileName().toString()).toList());
    }
  }

  @Test
  void defaultsLogWarningsToStandardErrorAndWriteNoFiles() throws Exception {
    Run run = probe(Map.of());
    assertFalse(run.stderr().contains(INITIALIZED), run.stderr());
    assertEquals(Set.of(), names(work));
  }

  @Test
  void infoWithoutDirectoryGoesToStandardError() throws Exception {
    Run run = probe(Map.of("kiv.log.level", "info"));
    assertTrue(
        logLine("INFO kivnativeclient_jni::native_logging", INITIALIZED).matcher(run.stderr()).find(),
        run.stderr());
  }

  @Test
  void filesNamedAfterPrefixCommonAuditAndDateAreFlushedByShutdown() throws Exception {
    Path logs = work.resolve("logs");
    Run run =
        probe(
            Map.of(
                "kiv.log.level", " debug ",
                "kiv.log.directory", logs.toString(),
                "kiv.log.file.prefix", "app.log-1",
                "kiv.log.rotate.daily", "TRUE",
                "kiv.log.max.file.number", "+5"));
    String common = "app.log-1.common." + today() + ".0.log";
    String audit = "app.log-1.audit." + today() + ".0.log";
    assertEquals(Set.of(common, audit), names(logs));
    // Printed by the child right after shutdownTracingLogs returned.
    assertTrue(run.stdout().contains("PROBE-COMMON " + common), run.stdout());
    assertTrue(
        logLine("INFO app.log-1.common", INITIALIZED).matcher(run.stdout()).find(), run.stdout());
    assertEquals("", Files.readString(logs.resolve(audit)));
  }

  @Test
  void defaultPrefixIsKivnativeclient() throws Exception {
    Path logs = work.resolve("logs");
    probe(Map.of("kiv.log.directory", logs.toString()));
    assertEquals(
        Set.of(
            "kivnativeclient.common." + today() + ".0.log",
            "kivnativeclient.audit." + today() + ".0.log"),
        names(logs));
  }

  @ParameterizedTest
  @CsvSource(
      delimiter = '|',
      value = {
        "kiv.log.max.file.size|0|invalid kiv.log.max.file.size: expected an integer > 0",
        "kiv.log.max.file.size|-1|invalid kiv.log.max.file.size: expected an integer > 0",
        "kiv.log.max.file.size|12a|invalid kiv.log.max.file.size: expected an integer > 0",
        "kiv.log.max.file.number|x|invalid kiv.log.max.file.number: expected an integer >= 0",
        "kiv.log.rotate.daily|yes|invalid kiv.log.rotate.daily: expected true or false",
        "kiv.log.file.prefix|a b|invalid kiv.log.file.prefix: use letters, digits, dot, underscore or hyphen",
        "kiv.log.file.prefix|a/b|invalid kiv.log.file.prefix: use letters, digits, dot, underscore or hyphen",
        "kiv.log.file.prefix|..|invalid kiv.log.file.prefix: use letters, digits, dot, underscore or hyphen",
      })
  void badValuesFallBackToStandardError(String property, String value, String reason)
      throws Exception {
    Path logs = work.resolve("logs");
    Run run = probe(Map.of("kiv.log.directory", logs.toString(), property, value));
    assertTrue(
        run.stderr().contains("Native KIV file logging unavailable: " + reason + "; using stderr"),
        run.stderr());
    assertFalse(Files.exists(logs));
  }

  @Test
  void anAbortedSetUpIsReportedByTheOneFixedLine() throws Exception {
    // A file where the log directory's parent should be: the set-up cannot create it.
    Path blocker = Files.writeString(work.resolve("blocker"), "not a directory");
    Run run = probe(Map.of("kiv.log.directory", blocker.resolve("logs").toString()));
    List<String> lines =
        run.stderr().lines().filter(line -> line.startsWith("Native KIV")).toList();
    assertEquals(
        List.of(
            "Native KIV file logging unavailable: Core tracing initialization panicked; using"
                + " stderr"),
        lines,
        run.stderr());
  }

  @Test
  void badNumberIsReportedEvenWithoutDirectory() throws Exception {
    Run run = probe(Map.of("kiv.log.max.file.size", "0"));
    assertTrue(
        run.stderr()
            .contains(
                "Native KIV file logging unavailable: invalid kiv.log.max.file.size: expected an"
                    + " integer > 0; using stderr"),
        run.stderr());
  }

  @Test
  void recordPastTheMaximumSizeGoesToTheNextIndex() throws Exception {
    Path logs = work.resolve("logs");
    probe(
        Map.of(
            "kiv.log.level", "info",
            "kiv.log.directory", logs.toString(),
            "kiv.log.file.prefix", "app",
            "kiv.log.max.file.size", "10"));
    String day = today();
    assertEquals(
        Set.of(
            "app.common." + day + ".0.log",
            "app.common." + day + ".1.log",
            "app.audit." + day + ".0.log"),
        names(logs));
    assertEquals("", Files.readString(logs.resolve("app.common." + day + ".0.log")));
    assertTrue(Files.readString(logs.resolve("app.common." + day + ".1.log")).contains(INITIALIZED));
  }

  @Test
  void retentionKeepsTheConfiguredNumberOfFilesPerSeries() throws Exception {
    Path logs = Files.createDirectories(work.resolve("logs"));
    for (int day = 1; day <= 4; day++) {
      Path old = logs.resolve("app.common.2020-01-0" + day + ".0.log");
      Files.writeString(old, "old");
      Files.setLastModifiedTime(old, FileTime.fromMillis(1_000_000L * day));
    }
    Files.writeString(logs.resolve("other.common.2020-01-01.0.log"), "other prefix");
    probe(
        Map.of(
            "kiv.log.directory", logs.toString(),
            "kiv.log.file.prefix", "app",
            "kiv.log.max.file.number", "2"));
    assertEquals(
        Set.of(
            "app.common.2020-01-04.0.log",
            "app.common." + today() + ".0.log",
            "app.audit." + today() + ".0.log",
            "other.common.2020-01-01.0.log"),
        names(logs));
  }

  @Test
  void secondClassLoaderReusesTheFirstSetUp() throws Exception {
    Path logs = work.resolve("logs");
    Run run =
        probe(
            Map.of(
                "kiv.log.level", "info",
                "kiv.log.directory", logs.toString(),
                "kiv.log.file.prefix", "app"),
            "reload");
    assertTrue(run.stdout().contains("PROBE-RELOADED"), run.stdout());
    String common = Files.readString(logs.resolve("app.common." + today() + ".0.log"));
    assertTrue(common.contains(INITIALIZED), common);
    assertTrue(common.contains(REUSED), common);
    assertEquals(1, common.split(INITIALIZED, -1).length - 1, common);
  }

  /** A log line of that level and target, its source file and line, then the message. */
  private static Pattern logLine(String levelAndTarget, String message) {
    return Pattern.compile(
        Pattern.quote(levelAndTarget + ": ") + "\\S+:\\d+: " + Pattern.quote(message));
  }
}
