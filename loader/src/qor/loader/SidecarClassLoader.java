package qor.loader;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.util.List;
import java.util.Objects;

/**
 * Defines classes from the files of mods that the sidecar serves, and falls
 * back to the parent loader for everything the mods do not hold.
 *
 * <p>The mods are searched in the given order. Class {@code com.example.Hello}
 * is the entry "com/example/Hello.class"; a resource name is the entry path
 * itself. Only a not-found reply passes a name on to the parent: any other
 * failure (a bad request, a closed socket, a timeout) is thrown, as a
 * ClassNotFoundException carrying the IOException for a class and as an
 * UncheckedIOException for a resource, so that a broken connection never
 * silently loads a game class in place of a mod class. Names in "java."
 * packages go straight to the parent, since only the platform may define them.
 *
 * <p>The loader is registered as parallel capable: classes of different names
 * load at the same time on different threads, each request over its own
 * connection of the client's pool, while the loads of one name share the
 * lock that {@link #getClassLoadingLock} gives for it, so each class is
 * defined once.
 */
public final class SidecarClassLoader extends ClassLoader {
    static {
        ClassLoader.registerAsParallelCapable();
    }

    private final SidecarClient client;
    private final List<String> modIds;

    /** REQUIRES: a parent loader (the game's own, or the application loader). */
    public SidecarClassLoader(SidecarClient client, List<String> modIds, ClassLoader parent) {
        super("sidecar", Objects.requireNonNull(parent));
        this.client = client;
        this.modIds = List.copyOf(modIds);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
        if (name.startsWith("java.")) return super.loadClass(name, resolve);
        synchronized (getClassLoadingLock(name)) {
            Class<?> loaded = findLoadedClass(name);
            if (loaded == null) {
                byte[] bytes;
                try {
                    bytes = fetch(name.replace('.', '/') + ".class");
                } catch (IOException e) {
                    throw new ClassNotFoundException(name + ": " + e.getMessage(), e);
                }
                loaded = bytes != null ? defineClass(name, bytes, 0, bytes.length) : getParent().loadClass(name);
            }
            if (resolve) resolveClass(loaded);
            return loaded;
        }
    }

    @Override
    public InputStream getResourceAsStream(String name) {
        byte[] bytes;
        try {
            bytes = fetch(name);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return bytes != null ? new ByteArrayInputStream(bytes) : super.getResourceAsStream(name);
    }

    /** The entry from the first mod that has it, or null when none has it. */
    private byte[] fetch(String path) throws IOException {
        for (String modId : modIds) {
            try {
                return client.entry(modId, path);
            } catch (SidecarClient.NotFoundException e) {
                // Not in this mod: try the next one, then the parent.
            }
        }
        return null;
    }
}
