package qor.loader;

import java.io.IOException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The table of contents the sidecar serves: its mods, and for each mod the
 * paths of its files. Read from the compact JSON document of the manifest
 * request, e.g.
 * <pre>
 * {"format":1,"mods":[{"entries":[{"is_class":true,"offset":64,"path":"com/example/Hello.class","size":540}],
 *   "id":"demo.hello","name":"Hello","version":"1.0"}]}
 * </pre>
 * Keys this loader does not use ("offset", "size", "pack_sha256", ...) are skipped.
 */
public record Manifest(List<Mod> mods) {
    /** One mod; {@code id} is what entry and archive requests name. */
    public record Mod(String id, String name, String version, List<Entry> entries) {}

    /** One file of a mod; {@code isClass} marks class files. */
    public record Entry(String path, boolean isClass) {}

    /** Reads the manifest document; a document of another shape is an IOException. */
    public static Manifest parse(String json) throws IOException {
        try {
            Object root = new JsonReader(json).document();
            List<?> list = field(root, "mods", List.class, null);
            if (list == null) throw new IllegalArgumentException("no \"mods\" array");
            List<Mod> mods = new ArrayList<>();
            for (Object mod : list) mods.add(mod(mod));
            return new Manifest(List.copyOf(mods));
        } catch (IllegalArgumentException e) {
            throw new IOException("protocol error: the manifest is not a valid manifest document: " + e.getMessage(), e);
        }
    }

    private static Mod mod(Object json) {
        String id = field(json, "id", String.class, "");
        List<Entry> entries = new ArrayList<>();
        for (Object entry : field(json, "entries", List.class, List.of())) {
            entries.add(new Entry(field(entry, "path", String.class, ""), field(entry, "is_class", Boolean.class, false)));
        }
        return new Mod(id, field(json, "name", String.class, id), field(json, "version", String.class, ""),
                List.copyOf(entries));
    }

    /** The value of an object's key, or {@code fallback} when the key is absent. */
    private static <T> T field(Object object, String key, Class<T> type, T fallback) {
        if (!(object instanceof Map<?, ?> map)) throw new IllegalArgumentException("expected an object");
        Object value = map.get(key);
        if (value == null) return fallback;
        if (!type.isInstance(value)) throw new IllegalArgumentException("\"" + key + "\" has the wrong type");
        return type.cast(value);
    }

    /**
     * A minimal reader of standard JSON: objects become maps, arrays lists,
     * strings strings, numbers their text, true/false booleans, null null.
     * Malformed text is an IllegalArgumentException.
     */
    private static final class JsonReader {
        private final String text;
        private int at;

        JsonReader(String text) {
            this.text = text;
        }

        Object document() {
            Object value = value();
            skipSpace();
            if (at != text.length()) throw error("text after the document");
            return value;
        }

        private Object value() {
            skipSpace();
            if (at >= text.length()) throw error("unexpected end");
            char c = text.charAt(at);
            if (c == '{') return object();
            if (c == '[') return array();
            if (c == '"') return string();
            if (text.startsWith("true", at)) return literal("true", Boolean.TRUE);
            if (text.startsWith("false", at)) return literal("false", Boolean.FALSE);
            if (text.startsWith("null", at)) return literal("null", null);
            return number();
        }

        private Map<String, Object> object() {
            Map<String, Object> map = new LinkedHashMap<>();
            at++;
            if (next('}')) return map;
            do {
                skipSpace();
                if (at >= text.length() || text.charAt(at) != '"') throw error("expected a key");
                String key = string();
                expect(':');
                map.put(key, value());
            } while (next(','));
            expect('}');
            return map;
        }

        private List<Object> array() {
            List<Object> list = new ArrayList<>();
            at++;
            if (next(']')) return list;
            do {
                list.add(value());
            } while (next(','));
            expect(']');
            return list;
        }

        private String string() {
            StringBuilder out = new StringBuilder();
            at++;
            while (true) {
                if (at >= text.length()) throw error("unterminated string");
                char c = text.charAt(at++);
                if (c == '"') return out.toString();
                if (c != '\\') {
                    out.append(c);
                    continue;
                }
                if (at >= text.length()) throw error("unterminated string");
                char escape = text.charAt(at++);
                switch (escape) {
                    case '"', '\\', '/' -> out.append(escape);
                    case 'b' -> out.append('\b');
                    case 'f' -> out.append('\f');
                    case 'n' -> out.append('\n');
                    case 'r' -> out.append('\r');
                    case 't' -> out.append('\t');
                    case 'u' -> {
                        // Surrogate pairs arrive as two escapes and join in the UTF-16 string.
                        if (at + 4 > text.length()) throw error("short \\u escape");
                        out.append((char) Integer.parseInt(text.substring(at, at + 4), 16));
                        at += 4;
                    }
                    default -> throw error("bad escape");
                }
            }
        }

        private String number() {
            int start = at;
            while (at < text.length() && "+-0123456789.eE".indexOf(text.charAt(at)) >= 0) at++;
            if (start == at) throw error("unexpected character");
            return text.substring(start, at);
        }

        private Object literal(String word, Object value) {
            at += word.length();
            return value;
        }

        private boolean next(char c) {
            skipSpace();
            if (at < text.length() && text.charAt(at) == c) {
                at++;
                return true;
            }
            return false;
        }

        private void expect(char c) {
            if (!next(c)) throw error("expected '" + c + "'");
        }

        private void skipSpace() {
            while (at < text.length() && " \t\r\n".indexOf(text.charAt(at)) >= 0) at++;
        }

        private IllegalArgumentException error(String what) {
            return new IllegalArgumentException(what + " at character " + at);
        }
    }
}
