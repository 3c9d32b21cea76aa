// A sound card's control device without a sound card: an ALSA control plugin that ALSA
// loads from the tests' own configuration, with the elements a small codec has (master
// and PCM playback volumes with their switches, capture volume and switch, a microphone
// capture volume and the capture source). Every instance that ALSA opens in the process
// shares the values, and a write through one is announced to the others as the kernel
// announces a change made by another program.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace
{

struct Element {
    const char* name;
    int type;
    unsigned channels;
    long low, high;
    std::vector<const char*> items;
    std::vector<long> values;
};

std::mutex g_lock;
std::vector<Element>& Elements()
{
    static std::vector<Element> elements = {
        {"Master Playback Volume", SND_CTL_ELEM_TYPE_INTEGER, 2, 0, 87, {}, {40, 40}},
        {"Master Playback Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 2, 0, 1, {}, {0, 0}},
        {"PCM Playback Volume", SND_CTL_ELEM_TYPE_INTEGER, 2, 0, 255, {}, {200, 100}},
        {"PCM Playback Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 2, 0, 1, {}, {0, 1}},
        {"Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 2, 0, 63, {}, {10, 10}},
        {"Capture Switch", SND_CTL_ELEM_TYPE_BOOLEAN, 2, 0, 1, {}, {1, 1}},
        {"Mic Capture Volume", SND_CTL_ELEM_TYPE_INTEGER, 1, 0, 31, {}, {3}},
        {"Capture Source", SND_CTL_ELEM_TYPE_ENUMERATED, 1, 0, 1, {"Line", "Mic"}, {0}},
    };
    return elements;
}

struct Instance {
    snd_ctl_ext_t ext{};
    int fd = -1;
    std::deque<unsigned> pending; // element offsets changed by another instance
    bool subscribed = false;
};
std::set<Instance*> g_instances;

Instance* Of(snd_ctl_ext_t* ext)
{
    return static_cast<Instance*>(ext->private_data);
}

void Close(snd_ctl_ext_t* ext)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Instance* self = Of(ext);
    g_instances.erase(self);
    close(self->fd);
    delete self;
}

int Count(snd_ctl_ext_t*)
{
    return static_cast<int>(Elements().size());
}

int List(snd_ctl_ext_t*, unsigned offset, snd_ctl_elem_id_t* id)
{
    if (offset >= Elements().size())
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, Elements()[offset].name);
    return 0;
}

snd_ctl_ext_key_t FindKey(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id)
{
    const char* name = snd_ctl_elem_id_get_name(id);
    for (size_t i = 0; i < Elements().size(); ++i)
        if (std::strcmp(name, Elements()[i].name) == 0)
            return i;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int Attribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned* access, unsigned* count)
{
    if (key >= Elements().size())
        return -EINVAL;
    *type = Elements()[key].type;
    *access = SND_CTL_EXT_ACCESS_READWRITE;
    *count = Elements()[key].channels;
    return 0;
}

int IntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* low, long* high, long* step)
{
    *low = Elements()[key].low;
    *high = Elements()[key].high;
    *step = 1;
    return 0;
}

int EnumInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned* items)
{
    *items = static_cast<unsigned>(Elements()[key].items.size());
    return 0;
}

int EnumName(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned item, char* name, size_t size)
{
    const Element& e = Elements()[key];
    if (item >= e.items.size() || size == 0)
        return -EINVAL;
    std::strncpy(name, e.items[item], size - 1);
    name[size - 1] = '\0';
    return 0;
}

template <typename T> int Read(snd_ctl_ext_key_t key, T* values)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const Element& e = Elements()[key];
    for (unsigned c = 0; c < e.channels; ++c)
        values[c] = static_cast<T>(e.values[c]);
    return 0;
}

template <typename T> int Write(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, const T* values)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Element& e = Elements()[key];
    bool changed = false;
    for (unsigned c = 0; c < e.channels; ++c) {
        const long v = static_cast<long>(values[c]);
        if (v < e.low || v > e.high)
            return -EINVAL;
        changed = changed || v != e.values[c];
        e.values[c] = v;
    }
    if (!changed)
        return 0;
    for (Instance* other : g_instances)
        if (other != Of(ext) && other->subscribed) {
            other->pending.push_back(static_cast<unsigned>(key));
            const uint64_t one = 1;
            (void)!write(other->fd, &one, sizeof one);
        }
    return 1;
}

int ReadInteger(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* values)
{
    return Read(key, values);
}
int ReadEnum(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned* values)
{
    return Read(key, values);
}
int WriteInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* values)
{
    return Write(ext, key, values);
}
int WriteEnum(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned* values)
{
    return Write(ext, key, values);
}

void Subscribe(snd_ctl_ext_t* ext, int on)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Of(ext)->subscribed = on != 0;
}

int ReadEvent(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned* mask)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Instance* self = Of(ext);
    uint64_t drained = 0;
    if (self->pending.empty()) {
        (void)!read(self->fd, &drained, sizeof drained);
        return -EAGAIN;
    }
    const unsigned key = self->pending.front();
    self->pending.pop_front();
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, Elements()[key].name);
    *mask = SND_CTL_EVENT_MASK_VALUE;
    return 1;
}

const snd_ctl_ext_callback_t g_callbacks = [] {
    snd_ctl_ext_callback_t c{};
    c.close = Close;
    c.elem_count = Count;
    c.elem_list = List;
    c.find_elem = FindKey;
    c.get_attribute = Attribute;
    c.get_integer_info = IntegerInfo;
    c.get_enumerated_info = EnumInfo;
    c.get_enumerated_name = EnumName;
    c.read_integer = ReadInteger;
    c.read_enumerated = ReadEnum;
    c.write_integer = WriteInteger;
    c.write_enumerated = WriteEnum;
    c.subscribe_events = Subscribe;
    c.read_event = ReadEvent;
    return c;
}();

} // namespace

extern "C" {

SND_CTL_PLUGIN_DEFINE_FUNC(wembreltest)
{
    (void)root;
    (void)conf;
    auto* self = new Instance;
    self->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    self->ext.version = SND_CTL_EXT_VERSION;
    self->ext.card_idx = 0;
    std::strcpy(self->ext.id, "WembrelTest");
    std::strcpy(self->ext.driver, "wembreltest");
    std::strcpy(self->ext.name, "Test card");
    std::strcpy(self->ext.longname, "Test card of the mixer tests");
    std::strcpy(self->ext.mixername, "Test mixer");
    self->ext.poll_fd = self->fd;
    self->ext.callback = &g_callbacks;
    self->ext.private_data = self;
    const int err = snd_ctl_ext_create(&self->ext, name, mode);
    if (err < 0) {
        close(self->fd);
        delete self;
        return err;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_instances.insert(self);
    }
    *handlep = self->ext.handle;
    return 0;
}
SND_CTL_PLUGIN_SYMBOL(wembreltest)
}
