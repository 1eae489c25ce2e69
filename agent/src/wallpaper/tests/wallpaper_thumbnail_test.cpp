// The wallpaper thumbnail with fake gsettings and xfconf-query programs on
// the PATH the lookups are given, a scratch home for the KDE file, and image
// fixtures written with gdk-pixbuf.

#include "wallpaper/wallpaper_thumbnail.hpp"

#include "common/runtime.hpp"
#include "common/tests/temp_dir.hpp"
#include "platform/tests/fake_environment.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace kavlud::wallpaper {
namespace {

using namespace std::chrono_literals;
using kavlud::testing::FakeEnvironment;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
namespace fs = std::filesystem;

struct Decoded {
  int width = 0;
  int height = 0;
  Rgb center;
};

std::optional<Decoded> decode_jpeg(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<Decoded> out;
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    Decoded d{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf) + (d.height / 2) * gdk_pixbuf_get_rowstride(pixbuf) +
                       (d.width / 2) * gdk_pixbuf_get_n_channels(pixbuf);
    d.center = Rgb{px[0], px[1], px[2]};
    out = d;
  }
  g_object_unref(loader);
  return out;
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.red - b.red) <= 4 && std::abs(a.green - b.green) <= 4 && std::abs(a.blue - b.blue) <= 4;
}

// An image of one colour, written in the format gdk-pixbuf names `type`.
void write_image(const fs::path& path, int width, int height, Rgb color, const char* type = "png",
                 bool alpha = false) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const guint32 rgba = (guint32{color.red} << 24) | (guint32{color.green} << 16) | (guint32{color.blue} << 8) | 0xFF;
  gdk_pixbuf_fill(pixbuf, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST(DesktopFamily, ComesFromTheFirstUsableVariable) {
  const struct {
    FakeEnvironment env;
    std::string name;
  } cases[] = {
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "ubuntu:gnome"},
      {{{"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", "plasma"}}, ""},
      {{{"XDG_CURRENT_DESKTOP", std::string("\xff", 1)}, {"DESKTOP_SESSION", "XFCE"}}, "xfce"},
      {{{"DESKTOP_SESSION", "X-Cinnamon"}}, "x-cinnamon"},
      {{{"XDG_CURRENT_DESKTOP", "ÉTÉ KDE"}}, "ÉtÉ kde"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_desktop_family(c.env), c.name);
}

TEST(UriToLocalPath, Table) {
  const struct {
    std::string value;
    std::optional<std::string> path;
  } cases[] = {
      {"file://localhost/home/u/a.png", "/home/u/a.png"},
      {"file:///home/u/a.png", "/home/u/a.png"},
      {"file://host/home/u/a.png", "/home/u/a.png"},
      {"file://localhostx/home/a.png", "/home/a.png"},
      {"file://localhost", "localhost"},
      {"'file:///usr/share/backgrounds/sea%20view.png'", "/usr/share/backgrounds/sea view.png"},
      {" \"'file:///a%2Fb%41'\"' ", "/a/bA"},
      {"file:///a%2", "/a%2"},
      {"file:///a%zz%4", "/a%zz%4"},
      {"file:///a%ff.png", "/a\ufffd.png"},
      {"file:///a%00b.png", std::nullopt},
      {"/home/u/a.png", "/home/u/a.png"},
      {"~/a.png", "~/a.png"},
      {"relative/a.png", "relative/a.png"},
      {"''", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = uri_to_local_path(c.value);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.path) << c.value;
  }
}

TEST(BackgroundColour, Table) {
  const struct {
    std::string value;
    Rgb color;
  } cases[] = {
      {"'#3071ae'\n", {48, 113, 174}}, {"'#abc'", {170, 187, 204}},      {"'#ABC'", {170, 187, 204}},
      {"'#12345'", kDefaultBackground}, {"'#12345g'", kDefaultBackground}, {"'#ggg'", kDefaultBackground},
      {"'rgb(300, 20, 20)'", {255, 20, 20}}, {"'rgba(1,2,3,0.5)'", {1, 2, 3}}, {"rgba(1 2 3 0.5)", {1, 2, 3}},
      {"'rgb(1;2;\u00a03)'", {1, 2, 3}},   {"'rgb(+1,2,3)'", {1, 2, 3}},    {"'rgb(1.5, 2, 3)'", kDefaultBackground},
      {"'rgb(1, 2)'", kDefaultBackground}, {"'rgb(70000, 0, 0)'", kDefaultBackground},
      {"'RGB(1,2,3)'", kDefaultBackground}, {"'rgb(1,2,3'", kDefaultBackground}, {"''", kDefaultBackground},
      {"'blue'", kDefaultBackground},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_color_from(c.value), c.color) << c.value;
}

TEST(ThumbnailSize, KeepsTheAspectAndNeverEnlarges) {
  const struct {
    int w, h, want_w, want_h;
  } cases[] = {{1920, 1080, 160, 90}, {1280, 1024, 160, 128}, {161, 100, 160, 99}, {100, 161, 99, 160},
               {1000, 3, 160, 1},     {120, 80, 120, 80},     {160, 160, 160, 160}};
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnail_size(c.w, c.h), (std::pair<int, int>(c.want_w, c.want_h))) << c.w << "x" << c.h;
  }
}

TEST(SolidColour, IsASixteenByTenJpeg) {
  const std::string jpeg = solid_color_thumbnail(Rgb{200, 30, 90});
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_NE(jpeg.find("JFIF"), std::string::npos);
  auto d = decode_jpeg(jpeg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 16);
  EXPECT_EQ(d->height, 10);
  EXPECT_TRUE(near(d->center, Rgb{200, 30, 90}));
}

class WallpaperTest : public ::testing::Test {
 protected:
  WallpaperTest() {
    fs::create_directories(bin_);
    fs::create_directories(answers_);
    // gsettings get <schema> <key>: the file answers/gsettings-<key>, or a
    // failure when there is none.
    write_program("gsettings", "echo \"gsettings $*\" >> '" + log_.string() + "'\n"
                               "f='" + answers_.string() + "/gsettings-'\"$3\"\n"
                               "[ -f \"$f\" ] || exit 1\ncat \"$f\"\n");
    // xfconf-query -c xfce4-desktop -p <property> [-l].
    write_program("xfconf-query", "echo \"xfconf-query $*\" >> '" + log_.string() + "'\n"
                                  "name=$(printf %s \"$4$5\" | tr / _)\n"
                                  "f='" + answers_.string() + "/xfconf'\"$name\"\n"
                                  "[ -f \"$f\" ] || exit 1\ncat \"$f\"\n");
    // Only the fakes: a real gsettings of the machine must not answer.
    env_.set("PATH", bin_.string());
    env_.set("HOME", home_.string());
  }

  void write_program(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    ::chmod((bin_ / name).c_str(), 0755);
  }
  void gsettings_answer(const std::string& key, const std::string& text) {
    write_file(answers_ / ("gsettings-" + key), text);
  }
  void xfconf_answer(const std::string& property_and_flag, const std::string& text) {
    std::string name = property_and_flag;
    for (char& c : name) c = c == '/' ? '_' : c;
    write_file(answers_ / ("xfconf" + name), text);
  }
  void kde_file(const std::string& text) {
    write_file(home_ / ".config/plasma-org.kde.plasma.desktop-appletsrc", text);
  }
  std::string log() const { return read_file(log_); }
  WallpaperSources sources() { return WallpaperSources{env_, platform::system_program_runner(), limits_}; }
  std::optional<Decoded> thumbnail() { return decode_jpeg(background_thumbnail_jpeg(sources())); }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path answers_ = dir_.path() / "answers";
  fs::path home_ = dir_.path() / "home";
  fs::path images_ = dir_.path() / "images";
  fs::path log_ = dir_.path() / "calls.log";
  FakeEnvironment env_{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}};
  WallpaperLimits limits_{};
};

TEST_F(WallpaperTest, GnomeAsksTheDarkKeyFirstAndDecodesTheWallpaper) {
  write_image(images_ / "sea view.png", 1920, 1080, Rgb{10, 200, 30});
  gsettings_answer("picture-uri-dark", "'file://" + (images_ / "missing.png").string() + "'\n");
  gsettings_answer("picture-uri", "'file://" + (images_ / "sea%20view.png").string() + "'\n");
  EXPECT_EQ(gnome_wallpaper_path(sources()), images_ / "sea view.png");
  auto d = thumbnail();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 160);
  EXPECT_EQ(d->height, 90);
  EXPECT_TRUE(near(d->center, Rgb{10, 200, 30}));
  EXPECT_EQ(log().find("primary-color"), std::string::npos);
}

TEST_F(WallpaperTest, SmallImagesKeepTheirSizeAndExtensionsDecideTheDecoder) {
  write_image(images_ / "a.JPG", 120, 80, Rgb{250, 250, 10}, "jpeg");
  gsettings_answer("picture-uri", "'" + (images_ / "a.JPG").string() + "'");
  auto d = thumbnail();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::pair(d->width, d->height), std::pair(120, 80));

  // A PNG named .svg is not sniffed: the colour patch is sent instead.
  write_image(images_ / "b.svg", 100, 100, Rgb{1, 2, 3});
  gsettings_answer("picture-uri", "'" + (images_ / "b.svg").string() + "'");
  gsettings_answer("primary-color", "'#3071ae'");
  auto colour = thumbnail();
  ASSERT_TRUE(colour);
  EXPECT_EQ(std::pair(colour->width, colour->height), std::pair(16, 10));
  EXPECT_TRUE(near(colour->center, Rgb{48, 113, 174}));

  write_image(images_ / "c", 100, 100, Rgb{1, 2, 3});
  gsettings_answer("picture-uri", "'" + (images_ / "c").string() + "'");
  EXPECT_EQ(thumbnail()->width, 16);

  write_file(images_ / "broken.png", "not a png");
  EXPECT_FALSE(wallpaper_thumbnail(images_ / "broken.png"));
  write_image(images_ / "alpha.png", 40, 20, Rgb{9, 99, 199}, "png", true);
  auto alpha = decode_jpeg(*wallpaper_thumbnail(images_ / "alpha.png"));
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(near(alpha->center, Rgb{9, 99, 199}));
}

TEST_F(WallpaperTest, ImagesBeyondTheDecodeLimitAreNotDecoded) {
  write_image(images_ / "big.png", 400, 300, Rgb{1, 2, 3});
  limits_.max_decoded_bytes = 400 * 300 * 4 - 1;
  EXPECT_FALSE(wallpaper_thumbnail(images_ / "big.png", limits_));
  limits_.max_decoded_bytes = 400 * 300 * 4;
  EXPECT_TRUE(wallpaper_thumbnail(images_ / "big.png", limits_));
  limits_.max_file_bytes = 10;
  EXPECT_FALSE(wallpaper_thumbnail(images_ / "big.png", limits_));
}

TEST_F(WallpaperTest, WithoutGsettingsGnomeGetsTheDefaultColour) {
  fs::remove(bin_ / "gsettings");
  auto d = thumbnail();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 16);
  EXPECT_TRUE(near(d->center, kDefaultBackground));
}

TEST_F(WallpaperTest, AHangingProgramIsEndedAtItsLimit) {
  write_program("gsettings", "sleep 10\n");
  limits_.program_limit = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto d = thumbnail();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(d);
  EXPECT_TRUE(near(d->center, kDefaultBackground));
}

TEST_F(WallpaperTest, KdeTakesTheLastUsableWallpaperLine) {
  env_.set("XDG_CURRENT_DESKTOP", "KDE");
  write_image(images_ / "one.png", 50, 50, Rgb{200, 0, 0});
  write_image(images_ / "two.png", 50, 50, Rgb{0, 0, 200});
  fs::create_directories(images_ / "Next");
  kde_file("[Containments][1][Wallpaper][org.kde.image][General]\n"
           "Image=file://" + (images_ / "one.png").string() + "\n"
           "  image=" + (images_ / "two.png").string() + "\r\n"
           "Image=file://" + (images_ / "Next").string() + "/\n"
           "ImageFile=" + (images_ / "one.png").string() + "\n"
           "IMAGE=" + (images_ / "one.png").string() + "\n");
  EXPECT_EQ(kde_wallpaper_path(sources()), images_ / "two.png");
  auto d = thumbnail();
  ASSERT_TRUE(d);
  EXPECT_TRUE(near(d->center, Rgb{0, 0, 200}));
  EXPECT_TRUE(log().empty()) << log();

  kde_file("Image=file://" + (images_ / "one.png").string() + "\nImage=''\nImage=" + (images_ / "two.png").string());
  EXPECT_EQ(kde_wallpaper_path(sources()), std::nullopt);

  // A KDE desktop without a usable wallpaper: the fallback asks gsettings
  // for a wallpaper, never for the colour.
  kde_file("Image=\n");
  auto d2 = thumbnail();
  ASSERT_TRUE(d2);
  EXPECT_TRUE(near(d2->center, kDefaultBackground));
  EXPECT_EQ(log().find("primary-color"), std::string::npos);
}

TEST_F(WallpaperTest, XfceTriesItsPropertiesInTheListingsOrder) {
  env_.set("XDG_CURRENT_DESKTOP", "XFCE");
  write_image(images_ / "x.png", 30, 20, Rgb{0, 150, 0});
  xfconf_answer("/backdrop-l", "/backdrop/screen0/monitor0/workspace0/color-style\n"
                               "/backdrop/screen0/monitor0/workspace0/last-image\n"
                               "/backdrop/screen0/monitor0/image-path\n");
  xfconf_answer("/backdrop/screen0/monitor0/image-path", (images_ / "x.png").string() + "\n");
  EXPECT_EQ(xfce_wallpaper_path(sources()), images_ / "x.png");
  EXPECT_NE(log().find("xfconf-query -c xfce4-desktop -p /backdrop/screen0/monitor0/workspace0/last-image\n"),
            std::string::npos);
  EXPECT_EQ(log().find("color-style\n"), std::string::npos);
  EXPECT_EQ(log().find("gsettings"), std::string::npos);
  auto d = thumbnail();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::pair(d->width, d->height), std::pair(30, 20));
}

TEST_F(WallpaperTest, AnEmptyDesktopNameTriesEverySourceThenTheDefaultColour) {
  env_.set("XDG_CURRENT_DESKTOP", "");
  env_.set("DESKTOP_SESSION", "gnome");
  gsettings_answer("primary-color", "'#ffffff'");
  auto d = thumbnail();
  ASSERT_TRUE(d);
  EXPECT_TRUE(near(d->center, kDefaultBackground));
  const std::string calls = log();
  EXPECT_NE(calls.find("gsettings get org.gnome.desktop.background picture-uri-dark"), std::string::npos);
  EXPECT_NE(calls.find("xfconf-query -c xfce4-desktop -p /backdrop -l"), std::string::npos);
  EXPECT_EQ(calls.find("primary-color"), std::string::npos);
}

TEST(ThumbnailCache, SharesOneComputationAndKeepsItBriefly) {
  std::atomic<int> made{0};
  ThumbnailCache cache(
      [&made] {
        std::this_thread::sleep_for(100ms);
        return "jpeg-" + std::to_string(++made);
      },
      300ms);
  Runtime runtime(RuntimeOptions{2, 4});
  std::vector<std::thread> viewers;
  std::vector<std::string> got(5);
  for (std::size_t i = 0; i < got.size(); ++i) {
    viewers.emplace_back([&, i] { got[i] = runtime.block_on(cache.thumbnail(runtime)); });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "jpeg-1");
  EXPECT_EQ(runtime.block_on(cache.thumbnail(runtime)), "jpeg-1");
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(runtime.block_on(cache.thumbnail(runtime)), "jpeg-2");
}

}  // namespace
}  // namespace kavlud::wallpaper
