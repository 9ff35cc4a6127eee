#pragma once

// GObject properties over a plain settings struct: each property names the field it reads
// and writes (through a function returning a reference to it), takes its default from a
// default-constructed struct and is installed with ids 1, 2, ... in the order added.

#include <functional>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace quarrow {
namespace gst {

template <class Settings>
class PropertyTable {
  public:
    // Properties added with atStart set apply when the element next starts (they may be
    // set up to the READY state); the others apply at once, also while playing.
    template <class Ref>
    void addString(const char* name, const char* blurb, Ref ref, bool atStart) {
        add(
            g_param_spec_string(name, name, blurb, ref(m_defaults).c_str(), flags(atStart)),
            atStart,
            [ref](Settings& s, const GValue* v) {
                const gchar* text = g_value_get_string(v);
                ref(s) = text != nullptr ? text : "";
            },
            [ref](Settings& s, GValue* v) { g_value_set_string(v, ref(s).c_str()); });
    }
    template <class Ref>
    void addBool(const char* name, const char* blurb, Ref ref, bool atStart) {
        add(
            g_param_spec_boolean(name, name, blurb, ref(m_defaults) ? TRUE : FALSE, flags(atStart)),
            atStart, [ref](Settings& s, const GValue* v) { ref(s) = g_value_get_boolean(v); },
            [ref](Settings& s, GValue* v) { g_value_set_boolean(v, ref(s) ? TRUE : FALSE); });
    }
    template <class Ref>
    void addFloat(const char* name, const char* blurb, double lo, double hi, Ref ref,
                  bool atStart) {
        add(
            g_param_spec_float(name, name, blurb, static_cast<float>(lo), static_cast<float>(hi),
                               ref(m_defaults), flags(atStart)),
            atStart, [ref](Settings& s, const GValue* v) { ref(s) = g_value_get_float(v); },
            [ref](Settings& s, GValue* v) { g_value_set_float(v, ref(s)); });
    }
    template <class Ref>
    void addDouble(const char* name, const char* blurb, double lo, double hi, Ref ref,
                   bool atStart) {
        add(
            g_param_spec_double(name, name, blurb, lo, hi, ref(m_defaults), flags(atStart)),
            atStart, [ref](Settings& s, const GValue* v) { ref(s) = g_value_get_double(v); },
            [ref](Settings& s, GValue* v) { g_value_set_double(v, ref(s)); });
    }
    template <class Ref>
    void addInt(const char* name, const char* blurb, int lo, int hi, Ref ref, bool atStart) {
        add(
            g_param_spec_int(name, name, blurb, lo, hi, static_cast<int>(ref(m_defaults)),
                             flags(atStart)),
            atStart, [ref](Settings& s, const GValue* v) { ref(s) = g_value_get_int(v); },
            [ref](Settings& s, GValue* v) { g_value_set_int(v, static_cast<int>(ref(s))); });
    }
    template <class Ref>
    void addInt64(const char* name, const char* blurb, gint64 lo, gint64 hi, Ref ref,
                  bool atStart) {
        add(
            g_param_spec_int64(name, name, blurb, lo, hi, ref(m_defaults), flags(atStart)), atStart,
            [ref](Settings& s, const GValue* v) { ref(s) = g_value_get_int64(v); },
            [ref](Settings& s, GValue* v) { g_value_set_int64(v, ref(s)); });
    }
    template <class Ref>
    void addEnum(const char* name, const char* blurb, GType type, Ref ref, bool atStart) {
        add(
            g_param_spec_enum(name, name, blurb, type, ref(m_defaults), flags(atStart)), atStart,
            [ref](Settings& s, const GValue* v) { ref(s) = g_value_get_enum(v); },
            [ref](Settings& s, GValue* v) { g_value_set_enum(v, ref(s)); });
    }

    void install(GObjectClass* klass) const {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            g_object_class_install_property(klass, static_cast<guint>(i + 1), m_entries[i].spec);
        }
    }
    // False for an id this table does not hold.
    bool set(Settings& s, guint id, const GValue* v) const {
        if (id == 0 || id > m_entries.size()) {
            return false;
        }
        m_entries[id - 1].set(s, v);
        return true;
    }
    bool get(Settings& s, guint id, GValue* v) const {
        if (id == 0 || id > m_entries.size()) {
            return false;
        }
        m_entries[id - 1].get(s, v);
        return true;
    }
    bool appliesAtStart(guint id) const {
        return id > 0 && id <= m_entries.size() && m_entries[id - 1].atStart;
    }
    // The next id: for properties a caller installs itself.
    guint nextId() const { return static_cast<guint>(m_entries.size() + 1); }

  private:
    struct Entry {
        GParamSpec* spec;
        bool atStart;
        std::function<void(Settings&, const GValue*)> set;
        std::function<void(Settings&, GValue*)> get;
    };
    static GParamFlags flags(bool atStart) {
        return static_cast<GParamFlags>(
            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
            (atStart ? GST_PARAM_MUTABLE_READY : GST_PARAM_MUTABLE_PLAYING));
    }
    void add(GParamSpec* spec, bool atStart, std::function<void(Settings&, const GValue*)> set,
             std::function<void(Settings&, GValue*)> get) {
        m_entries.push_back({spec, atStart, std::move(set), std::move(get)});
    }

    Settings m_defaults;
    std::vector<Entry> m_entries;
};

}  // namespace gst
}  // namespace quarrow
