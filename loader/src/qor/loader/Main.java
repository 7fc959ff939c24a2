package qor.loader;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;

/** The loader's command line: a small tool for trying the sidecar's socket by hand. */
public final class Main {
    static final int OK = 0, FAILED = 1, USAGE = 2, NOT_FOUND = 3, BAD_REQUEST = 4, MAIN_THREW = 5;

    private static final String USAGE_TEXT = """
            usage: java [-Dqor.loader.timeoutMs=MS] -jar qor-loader.jar PIPE COMMAND [ARGS]
              PIPE is the sidecar's pipe name: a bare name means /tmp/PIPE.sock, a name with "/" is the socket path.
              ping                     check that the sidecar answers
              manifest                 list the mods and their files
              entry MOD PATH           write one file of a mod to standard output
              archive MOD OUT.zip      save a mod as a ZIP archive
              run MOD CLASS [ARGS...]  load CLASS through the socket from MOD and run its main
              shutdown                 ask the sidecar to stop
            exit status: 0 done, 1 connection or protocol failure, 2 usage, 3 not found, 4 bad request, 5 main threw""";

    private Main() {}

    public static void main(String[] args) {
        System.exit(run(args));
    }

    static int run(String[] args) {
        if (args.length < 2 || !arityFits(args[1], args.length - 2)) {
            System.err.println(USAGE_TEXT);
            return USAGE;
        }
        long timeoutMillis = Long.getLong("qor.loader.timeoutMs", 30_000);
        List<String> rest = Arrays.asList(args).subList(2, args.length);
        try (SidecarClient client = SidecarClient.connect(SidecarClient.socketPath(args[0]), timeoutMillis)) {
            return command(client, args[1], rest);
        } catch (SidecarClient.NotFoundException e) {
            return fail(NOT_FOUND, e.getMessage());
        } catch (SidecarClient.BadRequestException e) {
            return fail(BAD_REQUEST, e.getMessage());
        } catch (IOException e) {
            return fail(FAILED, e.getMessage());
        } catch (IllegalArgumentException e) {
            return fail(USAGE, e.getMessage());
        }
    }

    private static boolean arityFits(String command, int count) {
        return switch (command) {
            case "ping", "manifest", "shutdown" -> count == 0;
            case "entry", "archive" -> count == 2;
            case "run" -> count >= 2;
            default -> false;
        };
    }

    private static int command(SidecarClient client, String command, List<String> args) throws IOException {
        switch (command) {
            case "ping" -> {
                byte[] probe = "ping".getBytes(StandardCharsets.US_ASCII);
                if (!Arrays.equals(client.ping(probe), probe)) throw new IOException("protocol error: wrong echo");
                System.out.println("pong");
            }
            case "manifest" -> printManifest(client.manifest());
            case "entry" -> {
                System.out.write(client.entry(args.get(0), args.get(1)));
                System.out.flush();
            }
            case "archive" -> {
                byte[] zip = client.modArchive(args.get(0));
                Files.write(Path.of(args.get(1)), zip);
                System.out.println("wrote " + args.get(1) + " (" + zip.length + " bytes)");
            }
            case "run" -> {
                return runMain(client, args.get(0), args.get(1), args.subList(2, args.size()));
            }
            case "shutdown" -> {
                client.shutdown();
                System.out.println("the sidecar is stopping");
            }
            default -> throw new IllegalStateException(command);
        }
        return OK;
    }

    private static void printManifest(Manifest manifest) {
        for (Manifest.Mod mod : manifest.mods()) {
            System.out.println("mod " + mod.id() + " \"" + mod.name() + "\" " + mod.version());
            for (Manifest.Entry entry : mod.entries()) {
                System.out.println("  " + entry.path() + (entry.isClass() ? " (class)" : ""));
            }
        }
    }

    /** Loads {@code className} from {@code modId} through the socket and calls its static main. */
    private static int runMain(SidecarClient client, String modId, String className, List<String> args)
            throws IOException {
        ClassLoader loader = new SidecarClassLoader(client, List.of(modId), Main.class.getClassLoader());
        Method main;
        try {
            main = Class.forName(className, true, loader).getMethod("main", String[].class);
        } catch (ClassNotFoundException e) {
            // A sidecar failure travels as the cause; without one, no mod and no parent had the class.
            if (e.getCause() instanceof IOException cause) throw cause;
            return fail(NOT_FOUND, "not found: class " + className + " in mod \"" + modId + "\" or on the class path");
        } catch (NoSuchMethodException e) {
            return fail(NOT_FOUND, "not found: " + className + " has no public main(String[])");
        } catch (LinkageError e) {
            return fail(FAILED, "cannot load class " + className + ": " + e);
        }
        if (!Modifier.isStatic(main.getModifiers())) return fail(NOT_FOUND, "not found: " + className + ".main is not static");
        Thread.currentThread().setContextClassLoader(loader);
        try {
            main.invoke(null, (Object) args.toArray(new String[0]));
        } catch (InvocationTargetException e) {
            e.getCause().printStackTrace();
            return MAIN_THREW;
        } catch (IllegalAccessException e) {
            return fail(FAILED, className + ".main is not accessible: " + e.getMessage());
        }
        return OK;
    }

    private static int fail(int status, String message) {
        System.err.println("loader: " + message);
        return status;
    }
}
