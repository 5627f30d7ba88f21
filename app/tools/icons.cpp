// Build-time tool: draws the product's icon files from one source picture.
//   icons <source.svg> <out-folder>
// Writes 32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.ico and
// icon.icns (both holding the PNG images as they are), and 32x32.rgba: the
// 32 x 32 image as raw 8-bit RGBA rows, which quor-app compiles in as its
// window and tray icon. Each picture is drawn at its own size from the vector
// source rather than scaled from another picture.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Image {
    int size;
    std::string png;
    std::string rgba;  // rows of size * 4 bytes, no padding
};

bool fail(const std::string& what, GError* err) {
    std::fprintf(stderr, "icons: %s: %s\n", what.c_str(), err != nullptr ? err->message : "failed");
    if (err != nullptr) g_error_free(err);
    return false;
}

bool draw(const char* source, int size, Image& out) {
    GError* err = nullptr;
    GdkPixbuf* drawn = gdk_pixbuf_new_from_file_at_size(source, size, size, &err);
    if (drawn == nullptr) return fail(source, err);
    GdkPixbuf* pix = gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0);  // a copy with an alpha channel
    g_object_unref(drawn);
    if (pix == nullptr) return fail(source, nullptr);
    const bool exact = gdk_pixbuf_get_width(pix) == size && gdk_pixbuf_get_height(pix) == size &&
                       gdk_pixbuf_get_bits_per_sample(pix) == 8 && gdk_pixbuf_get_n_channels(pix) == 4;
    if (!exact) {
        g_object_unref(pix);
        std::fprintf(stderr, "icons: %s is not square: drawn at %d it is not %d x %d\n", source, size, size, size);
        return false;
    }
    gchar* buf = nullptr;
    gsize len = 0;
    if (!gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", &err, nullptr)) {
        g_object_unref(pix);
        return fail("writing PNG", err);
    }
    out.size = size;
    out.png.assign(buf, len);
    g_free(buf);
    const auto* pixels = gdk_pixbuf_read_pixels(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    out.rgba.clear();
    for (int y = 0; y < size; ++y)
        out.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
                        static_cast<std::size_t>(size) * 4);
    g_object_unref(pix);
    return true;
}

void le16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& s, std::uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
}
void be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

// An icon directory of PNG images: a width or height of 256 is written as 0.
std::string ico(const std::vector<const Image*>& images) {
    std::string head;
    le16(head, 0);
    le16(head, 1);  // an icon, not a cursor
    le16(head, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    std::string data;
    for (const Image* im : images) {
        head += static_cast<char>(im->size >= 256 ? 0 : im->size);
        head += static_cast<char>(im->size >= 256 ? 0 : im->size);
        head += '\0';  // no palette
        head += '\0';
        le16(head, 1);   // colour planes
        le16(head, 32);  // bits per pixel
        le32(head, static_cast<std::uint32_t>(im->png.size()));
        le32(head, offset);
        offset += static_cast<std::uint32_t>(im->png.size());
        data += im->png;
    }
    return head + data;
}

// An icon family: each element a four-letter type, its length with the
// 8-byte header, then a PNG image.
std::string icns(const std::vector<std::pair<const char*, const Image*>>& elements) {
    std::string body;
    for (const auto& [type, im] : elements) {
        body.append(type, 4);
        be32(body, static_cast<std::uint32_t>(8 + im->png.size()));
        body += im->png;
    }
    std::string out = "icns";
    be32(out, static_cast<std::uint32_t>(8 + body.size()));
    return out + body;
}

bool write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "icons: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: icons <source.svg> <out-folder>\n");
        return 2;
    }
    const std::string dir = argv[2];
    Image small, large, twice;
    if (!draw(argv[1], 32, small) || !draw(argv[1], 128, large) || !draw(argv[1], 256, twice)) return 1;
    // ic11 is the 32-pixel image (16 points at double density), ic07 128,
    // ic13 the 128-point image at double density, ic08 256.
    const bool ok = write(dir + "/32x32.png", small.png) && write(dir + "/128x128.png", large.png) &&
                    write(dir + "/128x128@2x.png", twice.png) && write(dir + "/icon.ico", ico({&small, &large, &twice})) &&
                    write(dir + "/icon.icns", icns({{"ic11", &small}, {"ic07", &large}, {"ic13", &twice}, {"ic08", &twice}})) &&
                    write(dir + "/32x32.rgba", small.rgba);
    return ok ? 0 : 1;
}
