// Host video service: errors, settings maps, the channel and frame buffers.
#include <glib-object.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostcam/hostcam.h"
#include "vdo-buffer.h"
#include "vdo-channel.h"
#include "vdo-map.h"
#include "vdo-types.h"
#include "vdo_internal.h"

// Implements the GObject types that carry data across the video service: a typed settings map, the
// channel with its list of frame sizes, and the frame buffer, plus the error domain they report
// in. Settings go into the map as GVariants and come back through getters that fall back to a
// default. The channel reads its sizes from the [video] configuration through parse_resolutions.
// Buffers start in buffer_new; a stream then fills, stamps and marks them held through the
// vdo_host functions, while the public getters read the result.
G_DEFINE_QUARK(vdo - error - quark, vdo_error)

// ---- VdoMap: name -> GVariant -------------------------------------------------

struct _VdoMap {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  GObject parent_instance;
  GHashTable* entries;
};

G_DEFINE_TYPE(VdoMap, vdo_map, G_TYPE_OBJECT)

static void vdo_map_finalize(GObject* object) {
  g_hash_table_unref(VDO_MAP(object)->entries);
  // Chaining up comes last, since the parent class takes down the object that the line above still
  // reads.
  G_OBJECT_CLASS(vdo_map_parent_class)->finalize(object);
}

static void vdo_map_class_init(VdoMapClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vdo_map_finalize;
}

static void vdo_map_init(VdoMap* self) {
  // The table owns its copied names and one reference to each value; both are released on
  // replacement, removal and finalize.
  self->entries = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                        reinterpret_cast<GDestroyNotify>(g_variant_unref));
}

VdoMap* vdo_map_new(void) {
  return VDO_MAP(g_object_new(VDO_TYPE_MAP, nullptr));
}

// A value stored under another type counts as missing: a "width" set as a double makes
// vdo_map_get_uint32 return its default. The result is borrowed from the table.
static GVariant* map_lookup(const VdoMap* map, const gchar* name, const GVariantType* type) {
  if (map == nullptr || name == nullptr) return nullptr;
  auto* v = static_cast<GVariant*>(g_hash_table_lookup(map->entries, name));
  return v != nullptr && g_variant_is_of_type(v, type) ? v : nullptr;
}

static void map_set(VdoMap* map, const gchar* name, GVariant* value) {
  g_return_if_fail(map != nullptr && name != nullptr);
  // Sinking the floating reference of a fresh GVariant makes the table its owner, so the setters
  // have nothing to release.
  g_hash_table_replace(map->entries, g_strdup(name), g_variant_ref_sink(value));
}

// Looks at the name alone, so it can be true for an entry whose typed getter still returns the
// default because the type differs.
gboolean vdo_map_contains(const VdoMap* map, const gchar* name) {
  return map != nullptr && name != nullptr && g_hash_table_contains(map->entries, name);
}

gsize vdo_map_size(const VdoMap* map) {
  return map ? g_hash_table_size(map->entries) : 0;
}

void vdo_map_remove(VdoMap* map, const gchar* name) {
  if (map != nullptr && name != nullptr) g_hash_table_remove(map->entries, name);
}

void vdo_map_set_uint32(VdoMap* map, const gchar* name, guint32 value) {
  map_set(map, name, g_variant_new_uint32(value));
}

guint32 vdo_map_get_uint32(const VdoMap* map, const gchar* name, guint32 def) {
  GVariant* v = map_lookup(map, name, G_VARIANT_TYPE_UINT32);
  return v ? g_variant_get_uint32(v) : def;
}

void vdo_map_set_double(VdoMap* map, const gchar* name, gdouble value) {
  map_set(map, name, g_variant_new_double(value));
}

gdouble vdo_map_get_double(const VdoMap* map, const gchar* name, gdouble def) {
  GVariant* v = map_lookup(map, name, G_VARIANT_TYPE_DOUBLE);
  return v ? g_variant_get_double(v) : def;
}

void vdo_map_set_string(VdoMap* map, const gchar* name, const gchar* value) {
  // g_variant_new_string needs a real string, so null is stored as an empty one and reads back as
  // "", not as the default.
  map_set(map, name, g_variant_new_string(value ? value : ""));
}

// The returned text lives inside the stored variant: it is valid until the entry is replaced or
// removed or the map is finalized. The default is passed back as given.
const gchar* vdo_map_get_string(const VdoMap* map, const gchar* name, const gchar* def) {
  GVariant* v = map_lookup(map, name, G_VARIANT_TYPE_STRING);
  return v ? g_variant_get_string(v, nullptr) : def;
}

// ---- VdoChannel ------------------------------------------------------------------

struct _VdoChannel {
  GObject parent_instance;
  guint id;
};

G_DEFINE_TYPE(VdoChannel, vdo_channel, G_TYPE_OBJECT)

static void vdo_channel_class_init(VdoChannelClass*) {}
static void vdo_channel_init(VdoChannel* self) {
  self->id = 0;
}

// Each successful call creates a new object, whose reference belongs to the caller; channel 1 is
// the one number accepted.
VdoChannel* vdo_channel_get(guint channel_nbr, GError** error) {
  if (hostcam::fault_hit("vdo.channel_get")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_NOT_FOUND, "injected fault vdo.channel_get");
    return nullptr;
  }
  if (channel_nbr != 1) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_NOT_FOUND,
                "no video channel %u (this camera has channel 1)", channel_nbr);
    return nullptr;
  }
  VdoChannel* channel = VDO_CHANNEL(g_object_new(VDO_TYPE_CHANNEL, nullptr));
  channel->id = channel_nbr;
  return channel;
}

guint vdo_channel_get_id(VdoChannel* channel) {
  return channel ? channel->id : 0;
}

// Reads the configured sizes again on each call and returns them in one allocated block. The
// setting "none" gives a set with count 0, whereas null means an error.
VdoResolutionSet* vdo_channel_get_resolutions(VdoChannel* channel, const VdoMap* /*filter*/,
                                              GError** error) {
  if (channel == nullptr) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_INVALID_ARGUMENT, "no channel");
    return nullptr;
  }
  if (hostcam::fault_hit("vdo.get_resolutions")) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "injected fault vdo.get_resolutions");
    return nullptr;
  }
  std::vector<VdoResolution> list;
  std::string why;
  if (!vdo_host::parse_resolutions(
          hostcam::config_string("video", "resolutions", vdo_host::kDefaultResolutions), &list,
          &why)) {
    g_set_error(error, VDO_ERROR, VDO_ERROR_IO, "[video] resolutions: %s", why.c_str());
    return nullptr;
  }
  // The entries follow the header in the same block, so its size is the header plus one
  // VdoResolution per listed size.
  auto* set = static_cast<VdoResolutionSet*>(
      g_malloc0(sizeof(VdoResolutionSet) + list.size() * sizeof(VdoResolution)));
  set->count = list.size();
  for (size_t i = 0; i < list.size(); ++i) set->resolutions[i] = list[i];
  return set;
}

namespace vdo_host {

// Stops at the first bad entry, leaving the sizes before it in the list, so callers must check the
// result before using it. Blanks around an entry are stripped, and an empty text yields an empty
// list.
bool parse_resolutions(const std::string& text, std::vector<VdoResolution>* out, std::string* why) {
  out->clear();
  if (text == "none") return true;
  gchar** items = g_strsplit(text.c_str(), ",", -1);
  bool ok = true;
  for (gchar** item = items; *item != nullptr && ok; ++item) {
    gchar* entry = g_strstrip(*item);
    unsigned w = 0, h = 0;
    char extra;
    // The trailing %c catches leftovers: "640x360" converts two fields and passes, "640x360p"
    // converts three and "640" one, so both are refused.
    if (std::sscanf(entry, "%ux%u%c", &w, &h, &extra) != 2 || w == 0 || h == 0 || w > 16384 ||
        h > 16384) {
      *why = std::string("not a size: \"") + entry + "\" (want WxH,WxH,... or none)";
      ok = false;
    } else {
      out->push_back({w, h});
    }
  }
  g_strfreev(items);
  return ok;
}

}  // namespace vdo_host

// ---- VdoBuffer -------------------------------------------------------------------

struct _VdoBuffer {
  GObject parent_instance;
  guint8* data;
  gsize size;
  guint32 width;
  guint32 height;
  gint64 timestamp;
  guint64 frame_nbr;
  // Set while a caller has the frame. It is a flag apart from the reference count, and the
  // stream's pool reuses a buffer once it is cleared.
  gboolean held;
};

G_DEFINE_TYPE(VdoBuffer, vdo_buffer, G_TYPE_OBJECT)

static void vdo_buffer_finalize(GObject* object) {
  g_free(VDO_BUFFER(object)->data);
  G_OBJECT_CLASS(vdo_buffer_parent_class)->finalize(object);
}

static void vdo_buffer_class_init(VdoBufferClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vdo_buffer_finalize;
}

static void vdo_buffer_init(VdoBuffer* self) {
  self->data = nullptr;
  self->size = 0;
  self->width = self->height = 0;
  self->timestamp = 0;
  self->frame_nbr = 0;
  self->held = FALSE;
}

gpointer vdo_buffer_get_data(VdoBuffer* buffer) {
  return buffer ? buffer->data : nullptr;
}
gsize vdo_buffer_get_size(VdoBuffer* buffer) {
  return buffer ? buffer->size : 0;
}
guint32 vdo_buffer_get_width(VdoBuffer* buffer) {
  return buffer ? buffer->width : 0;
}
guint32 vdo_buffer_get_height(VdoBuffer* buffer) {
  return buffer ? buffer->height : 0;
}
gint64 vdo_buffer_get_timestamp(VdoBuffer* buffer) {
  return buffer ? buffer->timestamp : 0;
}
guint64 vdo_buffer_get_frame_nbr(VdoBuffer* buffer) {
  return buffer ? buffer->frame_nbr : 0;
}

namespace vdo_host {

// Returns a buffer with one reference and uninitialised pixels; the stream must fill it before
// handing it out.
VdoBuffer* buffer_new(guint32 width, guint32 height) {
  VdoBuffer* b = VDO_BUFFER(g_object_new(VDO_TYPE_BUFFER, nullptr));
  b->width = width;
  b->height = height;
  // NV12 takes a full-size Y plane and a half-size plane of interleaved U and V: 640x360 needs
  // 230400 + 115200 = 345600 bytes. The cast makes the product a gsize from the start.
  b->size = gsize(width) * height * 3 / 2;
  b->data = static_cast<guint8*>(g_malloc(b->size));
  return b;
}

// Unlike the public getters, this and the functions below need a non-null buffer.
guint8* buffer_data(VdoBuffer* b) {
  return b->data;
}
void buffer_stamp(VdoBuffer* b, gint64 timestamp, guint64 frame_nbr) {
  b->timestamp = timestamp;
  b->frame_nbr = frame_nbr;
}
bool buffer_held(VdoBuffer* b) {
  return b->held;
}
void buffer_set_held(VdoBuffer* b, bool held) {
  b->held = held;
}

}  // namespace vdo_host
