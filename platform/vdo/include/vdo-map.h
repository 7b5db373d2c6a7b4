// Host camera: video service, settings maps (name -> value).
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define VDO_TYPE_MAP (vdo_map_get_type())
G_DECLARE_FINAL_TYPE(VdoMap, vdo_map, VDO, MAP, GObject)

// A new empty map; release with g_object_unref.
VdoMap* vdo_map_new(void);
gboolean vdo_map_contains(const VdoMap* map, const gchar* name);
gsize vdo_map_size(const VdoMap* map);
void vdo_map_remove(VdoMap* map, const gchar* name);

// Typed entries. A getter returns def when the entry is missing or of
// another type.
void vdo_map_set_uint32(VdoMap* map, const gchar* name, guint32 value);
guint32 vdo_map_get_uint32(const VdoMap* map, const gchar* name, guint32 def);
void vdo_map_set_double(VdoMap* map, const gchar* name, gdouble value);
gdouble vdo_map_get_double(const VdoMap* map, const gchar* name, gdouble def);
void vdo_map_set_string(VdoMap* map, const gchar* name, const gchar* value);
// The returned text belongs to the map.
const gchar* vdo_map_get_string(const VdoMap* map, const gchar* name, const gchar* def);

G_END_DECLS
