package org.apache.hadoop.fs.kivfs.object.kiv.jni;

import java.io.IOException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;

/**
 * Run in a child JVM by NativeLoggingTest, because native logging is set up once per process.
 * "load": loads the library, shuts logging down and prints the common log files at once, to show
 * that the shutdown flushed them. "reload": loads the library in one class loader, lets that loader
 * be collected (which unloads the library), loads it again in a second one, then does as "load".
 */
public final class LoggingProbe {
  private static final String CLIENT = "org.apache.hadoop.fs.kivfs.object.kiv.jni.NativeKivClient";

  private LoggingProbe() {}

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("reload")) {
      reload();
    } else {
      System.out.println("PROBE-ABI " + NativeKivClient.getAbiVersion());
      NativeKivClient.shutdownTracingLogs();
    }
    printCommonLogs();
  }

  private static void reload() throws Exception {
    URL jar = Path.of(System.getProperty("probe.main.jar")).toUri().toURL();
    loadOnce(jar);
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (true) {
      System.gc();
      try {
        Method shutdown = loadOnce(jar);
        shutdown.invoke(null);
        System.out.println("PROBE-RELOADED");
        return;
      } catch (UnsatisfiedLinkError | ExceptionInInitializerError e) {
        // The first loader's library is still registered until the loader is collected.
        if (System.nanoTime() > deadline) throw e;
        Thread.sleep(50);
      }
    }
  }

  // Loads the client class in a fresh loader and answers its shutdown method.
  private static Method loadOnce(URL jar) throws Exception {
    try (URLClassLoader loader =
        new URLClassLoader(new URL[] {jar}, ClassLoader.getPlatformClassLoader())) {
      Class<?> client = Class.forName(CLIENT, true, loader);
      System.out.println("PROBE-ABI " + client.getMethod("getAbiVersion").invoke(null));
      return client.getMethod("shutdownTracingLogs");
    }
  }

  private static void printCommonLogs() throws IOException {
    String dir = System.getProperty("kiv.log.directory");
    if (dir == null || !Files.isDirectory(Path.of(dir.trim()))) return;
    try (Stream<Path> files = Files.list(Path.of(dir.trim()))) {
      for (Path file : files.filter(p -> p.getFileName().toString().contains(".common.")).toList()) {
        System.out.println("PROBE-COMMON " + file.getFileName());
        System.out.print(Files.readString(file));
        System.out.println("PROBE-END");
      }
    }
  }
}
