// Tests of the built tidewarden-report on fixture trees in temporary roots:
// the order of the backups, exit codes and messages, the CSV of a known
// input, and the page as a person sees it, rendered by headless Chromium.
#include "tools/report/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using tw_test::TempRoot;

const char* const kBom = "\xEF\xBB\xBF";

// The configuration of the sample: names and the state assignment of slot 01.
void write_config(const TempRoot& root)
{
    root.write("/tmp/addin/file/ConditionName.txt",
               "0,Alarm\n2,Running\n3,Waiting\n4,Setup\n5,Running slow\n6,Maintenance\n7,Manual\n100,Stopped\n");
    root.write("/tmp/addin/file/01/StateAssignMng.txt",
               "1,#FF3000,1,0,3,0,1\n2,#FFFF00,1,3,2,4,2\n3,#00E000,1,2,2,5,3\n4,#20AAFF,1,6,0,0,4\n"
               "5,#FFFFFF,1,7,0,0,5\n");
}

// Press line 1 on 2024-03-11: Alarm 00-06, Running 06-18, Maintenance 18-24,
// with lamps 1st, 3rd and 4th lit in the same colours; two more machines.
void write_plant(const TempRoot& root)
{
    write_config(root);
    root.write("/mnt/mmc/csv/OpeGraph/OpeGraph_240311000000.csv",
               std::string(kBom) + "# __title_rec__,Press line 1,Lathe 2\n2024/03/10 23:00:00,3,100\n");
    root.write("/mnt/mmc/csv/OpeGraph.csv",
               std::string(kBom) +
                   "# __title_rec__,Press line 1,Lathe 2,Mill 3\n"
                   "2024/03/11 00:00:00,0,100,\n2024/03/11 06:00:00,2,2,4\n2024/03/11 09:40:00,2,3,4\n"
                   "2024/03/11 10:10:00,2,2,2\n2024/03/11 14:30:00,2,0,2\n2024/03/11 15:00:00,2,2,5\n"
                   "2024/03/11 18:00:00,6,2,3\n2024/03/11 22:00:00,6,100,100\n"
                   "2024/03/12 05:50:00,3,100,4\n2024/03/12 06:10:00,2,2,2\n2024/03/12 11:00:00,7,2,2\n"
                   "2024/03/12 12:00:00,2,3,2\n2024/03/12 13:00:00,2,2,5\n2024/03/12 21:30:00,100,100,100\n");
    root.write("/mnt/mmc/csv/OpeGraph2-1.csv",
               std::string(kBom) +
                   "# __title_rec__,Press line 1(1st),Press line 1(2nd),Press line 1(3rd),Press line 1(4th),"
                   "Press line 1(5th),Lathe 2(1st),Lathe 2(2nd),Lathe 2(3rd),Lathe 2(4th),Lathe 2(5th),"
                   "Mill 3(1st),Mill 3(2nd),Mill 3(3rd),Mill 3(4th),Mill 3(5th)\n"
                   "2024/03/11 00:00:00,1,0,0,0,0,0,0,0,0,0,99,99,99,99,99\n"
                   "2024/03/11 06:00:00,0,0,7,0,0,0,0,7,0,0,0,5,0,0,0\n"
                   "2024/03/11 09:40:00,0,0,7,0,0,0,4,0,0,0,0,5,0,0,0\n"
                   "2024/03/11 10:10:00,0,0,7,0,0,0,0,7,0,0,0,0,7,0,0\n"
                   "2024/03/11 14:30:00,0,0,7,0,0,3,0,0,0,0,0,0,7,0,0\n"
                   "2024/03/11 15:00:00,0,0,7,0,0,0,0,7,0,0,0,0,8,0,0\n"
                   "2024/03/11 18:00:00,0,0,0,10,0,0,0,7,0,0,0,4,0,0,0\n"
                   "2024/03/11 22:00:00,0,0,0,10,0,0,0,0,0,0,0,0,0,0,0\n"
                   "2024/03/12 05:50:00,0,4,0,0,0,0,0,0,0,0,0,5,0,0,0\n"
                   "2024/03/12 06:10:00,0,0,7,0,0,0,0,7,0,0,0,0,7,0,0\n"
                   "2024/03/12 11:00:00,0,0,0,0,13,0,0,7,0,0,0,0,7,0,0\n"
                   "2024/03/12 12:00:00,0,0,7,0,0,0,4,0,0,0,0,0,7,0,0\n"
                   "2024/03/12 13:00:00,0,0,7,0,0,0,0,7,0,0,0,0,8,0,0\n"
                   "2024/03/12 21:30:00,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
}

struct Result {
    int status = -1;
    std::string output;  // standard output and error
};

Result report(const TempRoot& root, const std::string& args)
{
    Result r;
    r.output = tw_test::run("cd " + root.dir() + " && TZ=UTC " + tw_test::program("tidewarden-report") + " --root " +
                                root.dir() + " " + args + " 2>&1",
                            &r.status);
    return r;
}

TEST(ReportFiles, BackupsJoinInTimeOrder)
{
    struct Row {
        const char* legend;
        const char* name;
        bool taken;
        // clang-format off
    } rows[] = {
        {"a backup", "OpeGraph_240311000000.csv", true},
        {"a second backup of the same second", "OpeGraph_240311000000_2.csv", true},
        {"another prefix", "OpeGraph2-1_240311000000.csv", false},
        {"a short stamp", "OpeGraph_2403110000.csv", false},
        {"not CSV", "OpeGraph_240311000000.txt", false},
        {"text after the stamp", "OpeGraph_240311000000x.csv", false},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(report::backup_key(r.name, "OpeGraph").has_value(), r.taken);
    }
    TempRoot root;
    for (const char* name : {"OpeGraph_240318000000.csv", "OpeGraph_240311000000_10.csv", "OpeGraph_240311000000.csv",
                             "OpeGraph_240311000000_2.csv", "OpeGraph_991231235959.csv", "notes.txt"})
        root.write(std::string("/mnt/mmc/csv/OpeGraph/") + name, "");
    root.write("/mnt/mmc/csv/OpeGraph.csv", "");
    std::vector<std::string> files;
    for (const std::string& f : report::chain_files(0))
        files.push_back(f.substr(root.path("/mnt/mmc/csv/").size()));
    EXPECT_EQ(files,
              (std::vector<std::string>{"OpeGraph/OpeGraph_240311000000.csv", "OpeGraph/OpeGraph_240311000000_2.csv",
                                        "OpeGraph/OpeGraph_240311000000_10.csv", "OpeGraph/OpeGraph_240318000000.csv",
                                        "OpeGraph/OpeGraph_991231235959.csv", "OpeGraph.csv"}));
}

// A switch with the clock behind named a real week's backup 2000, and the
// records after it are from that clock too: each week is reported from its
// records, whatever the files' names say, and the times that go back are told
// with file and line.
TEST(ReportFiles, ABackupNamedByAClockBehindStandsAtItsRecords)
{
    TempRoot root;
    write_config(root);
    const std::string title = std::string(kBom) + "# __title_rec__,Press line 1\n";
    root.write("/mnt/mmc/csv/OpeGraph/OpeGraph_240304000000.csv",
               title + "2024/02/26 00:00:00,2\n2024/02/29 12:00:00,3\n");
    root.write("/mnt/mmc/csv/OpeGraph/OpeGraph_000103000000.csv",
               title + "2024/03/04 00:00:00,4\n2024/03/07 12:00:00,2\n");
    root.write("/mnt/mmc/csv/OpeGraph.csv", title + "2000/01/03 00:00:00,2\n");
    std::vector<std::string> files;
    for (const std::string& f : report::chain_files(0))
        files.push_back(f.substr(root.path("/mnt/mmc/csv/").size()));
    EXPECT_EQ(files, (std::vector<std::string>{"OpeGraph.csv", "OpeGraph/OpeGraph_240304000000.csv",
                                               "OpeGraph/OpeGraph_000103000000.csv"}));
    struct Row {
        const char* args;
        const char* says;
        const char* csvDay;  // a row of the CSV
        // clang-format off
    } rows[] = {
        {"--from 2024-02-26 --to 2024-03-03", "report of 1 machines from 2024-02-26 to 2024-03-03",
         "2024-02-26,Press line 1,2,Running,86400,100.0"},
        {"", "report of 1 machines from 2024-03-01 to 2024-03-07", "2024-03-04,Press line 1,4,Setup,86400,100.0"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        Result res = report(root, std::string(r.args) + " --csv week.csv");
        EXPECT_EQ(res.status, 0) << res.output;
        EXPECT_NE(res.output.find(r.says), std::string::npos) << res.output;
        EXPECT_NE(root.read("/week.csv").find(r.csvDay), std::string::npos) << root.read("/week.csv");
    }
    // The current file's records go back in it: said with its line; a period
    // that holds only such records is no success.
    root.write("/mnt/mmc/csv/OpeGraph.csv", title + "2024/03/11 00:00:00,2\n2000/01/03 00:00:00,2\n");
    Result res = report(root, "--from 2000-01-03 --to 2000-01-09");
    EXPECT_EQ(res.status, 8) << res.output;
    EXPECT_NE(res.output.find("OpeGraph.csv:3: time goes back to 2000/01/03 00:00:00 after 2024/03/11 00:00:00"),
              std::string::npos)
        << res.output;
    EXPECT_NE(res.output.find("no machine in the period, yet the files hold 1 records of it"), std::string::npos)
        << res.output;
    EXPECT_TRUE(fs::exists(root.path("/report.html")));
}

TEST(ReportProgram, ExitCodesAndMessages)
{
    struct Row {
        const char* legend;
        void (*setup)(const TempRoot&);
        std::string args;
        int status;
        const char* says;  // a piece of the output
        bool page;         // the page is written
        // clang-format off
    } rows[] = {
        {"usage text", write_plant, "-h", 0, "Usage: tidewarden-report", false},
        {"unknown option", write_plant, "--bogus", 1, "unknown option --bogus", false},
        {"an option without its value", write_plant, "--csv", 1, "option --csv needs a value", false},
        {"an argument too many", write_plant, "extra", 1, "unexpected argument extra", false},
        {"an impossible date", write_plant, "--from 2024-02-30", 2, "bad date for --from: 2024-02-30", false},
        {"a date in another form", write_plant, "--to 11.03.2024", 2, "bad date for --to", false},
        {"from after to", write_plant, "--from 2024-03-12 --to 2024-03-11", 2, "lies after --to", false},
        {"shift times not rising", write_plant, "--shift 14:00,06:00", 2, "bad shift times", false},
        {"no CSV directory: the reason is told", [](const TempRoot& r) { fs::remove_all(r.path("/mnt")); }, "", 3,
         "/mnt/mmc/csv: No such file or directory", false},
        {"a file where the CSV directory should be",
         [](const TempRoot& r) {
             fs::remove_all(r.path("/mnt"));
             r.write("/mnt/mmc/csv", "x");
         },
         "", 3, "/mnt/mmc/csv: Not a directory", false},
        {"a class list that is not numbers", write_plant, "--running 2,x", 1, "bad value for --running: 2,x", false},
        {"a class list with an empty number", write_plant, "--planned 4,,6", 1, "bad value for --planned", false},
        {"a condition number over 255", write_plant, "--unplanned 256", 1, "bad value for --unplanned", false},
        {"99 is always no data", write_plant, "--running 99", 1, "99 is a silent transmitter", false},
        {"one condition in two classes", write_plant, "--planned 4 --unplanned 3,4", 1,
         "condition 4 is given more than one class", false},
        {"a negative --min-stop", write_plant, "--min-stop -5", 1, "bad value for --min-stop: -5", false},
        {"a --min-stop that is not seconds", write_plant, "--min-stop 5m", 1, "bad value for --min-stop", false},
        {"no operation graph file", [](const TempRoot&) {}, "", 4, "no operation graph file", false},
        {"an unreadable file: the report is made from the others",
         [](const TempRoot& r) {
             write_plant(r);
             fs::remove(r.path("/mnt/mmc/csv/OpeGraph.csv"));
             fs::create_directories(r.path("/mnt/mmc/csv/OpeGraph.csv"));
         },
         "", 5, "cannot read", true},
        {"a damaged line: file and line number, skipped",
         [](const TempRoot& r) {
             write_plant(r);
             r.write("/mnt/mmc/csv/OpeGraph2-2.csv", "# __title_rec__,X(1st),X(2nd),X(3rd),X(4th),X(5th)\n"
                                                     "2024/03/11 06:00:00,1,2,3\n2024/03/11 07:00:00,1,2,3,4,5\n");
         },
         "", 6, "OpeGraph2-2.csv:2: damaged line skipped", true},
        {"the page cannot be written", write_plant, "-o no/such/dir/report.html", 7, "cannot write", false},
        {"a period too long", write_plant, "--from 2000-01-01 --to 2024-01-01", 2, "more than 3660 days", false},
        {"default period: the week up to the latest record", write_plant, "", 0,
         "from 2024-03-06 to 2024-03-12 written to report.html", true},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        TempRoot root;
        r.setup(root);
        Result res = report(root, r.args);
        EXPECT_EQ(res.status, r.status) << res.output;
        EXPECT_NE(res.output.find(r.says), std::string::npos) << res.output;
        EXPECT_EQ(fs::exists(root.path("/report.html")), r.page);
    }
}

TEST(ReportProgram, KpiCsvOfTheFixtureRowForRow)
{
    struct Row {
        const char* legend;
        std::string args;
        const char* csv;
        // clang-format off
    } rows[] = {
        {"classes by colour, every stop counted", "",
         "facility,running_s,planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s\n"
         "Press line 1,94800,51600,26400,0,78.2,3,8800,31600\n"
         "Lathe 2,105600,60000,7200,0,93.6,3,2400,35200\n"
         "Mill 3,83400,37200,30600,21600,73.2,3,10200,27800\n"},
        {"Setup planned, stops under 25 minutes not counted", "--planned 4 --min-stop 1500",
         "facility,running_s,planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s\n"
         "Press line 1,94800,51600,26400,0,78.2,2,12600,47400\n"
         "Lathe 2,105600,60000,7200,0,93.6,3,2400,35200\n"
         "Mill 3,83400,53400,14400,21600,85.3,1,14400,83400\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        TempRoot root;
        write_plant(root);
        Result res = report(root, "--from 2024-03-11 --to 2024-03-12 --kpi-csv k.csv -o t.html " + r.args);
        ASSERT_EQ(res.status, 0) << res.output;
        EXPECT_EQ(root.read("/k.csv"), r.csv);
    }
}

// The demo's week of history: the same end gives the same files, and the
// report of it has every machine with running time and stops.
TEST(ReportProgram, DemoHistoryIsDeterministicAndMakesAReport)
{
    TempRoot a, b;
    std::string history = "TZ=UTC python3 " TW_SOURCE_DIR "/demo/history.py --end '2026-03-13 10:30:00' --root ";
    int status = -1;
    tw_test::run(history + a.dir(), &status);
    ASSERT_EQ(status, 0);
    tw_test::run(history + b.dir(), &status);
    ASSERT_EQ(status, 0);
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(a.path("/mnt/mmc/csv"))) {
        if (!e.is_regular_file())
            continue;
        ++files;
        std::string rel = e.path().string().substr(a.dir().size());
        EXPECT_EQ(a.read(rel), b.read(rel)) << rel;
    }
    EXPECT_EQ(files, 6u);  // main and two group files, each split at Monday 00:00 and at the end
    write_config(a);
    Result res = report(a, "--from 2026-03-07 --to 2026-03-12 --kpi-csv k.csv -o t.html");
    ASSERT_EQ(res.status, 0) << res.output;
    std::istringstream csv(a.read("/k.csv"));
    std::string line;
    std::getline(csv, line);
    int machines = 0;
    while (std::getline(csv, line)) {
        SCOPED_TRACE(line);
        ++machines;
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');)
            f.push_back(x);
        ASSERT_EQ(f.size(), 9u);
        EXPECT_GT(std::stol(f[1]), 100000);  // running seconds over six days
        EXPECT_EQ(f[4], "0");                // no data: none
        double availability = std::stod(f[5]);
        EXPECT_GT(availability, 60.0);
        EXPECT_LT(availability, 99.0);
        EXPECT_GT(std::stol(f[6]), 5);  // stops
    }
    EXPECT_EQ(machines, 6);
}

TEST(ReportProgram, CsvOfTheFixtureRowForRow)
{
    TempRoot root;
    write_plant(root);
    Result res = report(root, "--from 2024-03-11 --to 2024-03-11 --csv t.csv -o t.html");
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_EQ(root.read("/t.csv"),
              "date,facility,condition,name,seconds,percent\n"
              "2024-03-11,Press line 1,0,Alarm,21600,25.0\n"
              "2024-03-11,Press line 1,2,Running,43200,50.0\n"
              "2024-03-11,Press line 1,6,Maintenance,21600,25.0\n"
              "2024-03-11,Lathe 2,0,Alarm,1800,2.1\n"
              "2024-03-11,Lathe 2,2,Running,54000,62.5\n"
              "2024-03-11,Lathe 2,3,Waiting,1800,2.1\n"
              "2024-03-11,Lathe 2,100,Stopped,28800,33.3\n"
              "2024-03-11,Mill 3,2,Running,17400,20.1\n"
              "2024-03-11,Mill 3,3,Waiting,14400,16.7\n"
              "2024-03-11,Mill 3,4,Setup,15000,17.4\n"
              "2024-03-11,Mill 3,5,Running slow,10800,12.5\n"
              "2024-03-11,Mill 3,100,Stopped,7200,8.3\n"
              "2024-03-11,Mill 3,,,21600,25.0\n");
    // The page is whole: no temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root.dir()))
        ++entries;
    EXPECT_EQ(entries, 4u);  // mnt, tmp, t.csv, t.html
}

// --- The page in a browser -----------------------------------------------------------
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    bool is(int x, int y, unsigned color, int tolerance = 10) const
    {
        const unsigned char* p = at(x, y);
        for (int c = 0; c < 3; ++c) {
            int want = static_cast<int>((color >> (16 - 8 * c)) & 0xFF);
            if (std::abs(p[c] - want) > tolerance)
                return false;
        }
        return true;
    }
};

bool read_ppm(const std::string& path, Image& image)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255)
        return false;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    return static_cast<bool>(in);
}

std::string find_chromium()
{
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

// Renders the page at a window width, as a PNG kept in the build tree, and reads its pixels.
bool render(const std::string& chromium, const std::string& page, int width, int height, const std::string& png,
            Image& image)
{
    char tmpl[] = "/tmp/twchrome.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    std::string profile = tmpl;
    std::string cmd = chromium +
                      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update --disable-sync"
                      " --hide-scrollbars --force-device-scale-factor=1 --user-data-dir=" +
                      profile + " --window-size=" + std::to_string(width) + "," + std::to_string(height) +
                      " --screenshot=" + png + " file://" + page + " >/dev/null 2>&1";
    fs::remove(png);
    tw_test::run(cmd);
    std::error_code ec;
    fs::remove_all(profile, ec);
    std::string ppm = png + ".ppm";
    tw_test::run("python3 " TW_SOURCE_DIR "/tests/tools/report/png_to_ppm.py " + png + " " + ppm);
    bool ok = read_ppm(ppm, image);
    fs::remove(ppm);
    return ok;
}

constexpr unsigned kRed = 0xFF3000, kYellow = 0xFFFF00, kGreen = 0x00E000, kBlue = 0x20AAFF;

TEST(ReportBrowser, TimelineColoursWhereTheHoursAre)
{
    std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (Debian package chromium); the page is not rendered";
    TempRoot root;
    write_plant(root);
    Result res = report(root, "--from 2024-03-11 --to 2024-03-12 --shift 06:00,14:00,22:00 -o page.html");
    ASSERT_EQ(res.status, 0) << res.output;

    struct Row {
        const char* legend;
        int width, height;
        const char* png;
        // clang-format off
    } rows[] = {
        {"a desktop window", 1000, 1600, "/report-desktop.png"},
        {"a phone", 390, 1800, "/report-phone.png"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        Image img;
        ASSERT_TRUE(
            render(chromium, root.path("/page.html"), r.width, r.height, std::string(TW_BINARY_DIR) + r.png, img));
        ASSERT_EQ(img.width, r.width);
        // The first machine's first day: the first row that is green over a
        // long run; the bar runs from its first red to its last blue pixel.
        int y = -1, left = -1, right = -1;
        for (int yy = 0; yy < img.height && y < 0; ++yy) {
            int run = 0;
            for (int x = 0; x < img.width; ++x)
                run += img.is(x, yy, kGreen, 2);
            if (run > img.width / 5)
                y = yy;
        }
        ASSERT_GE(y, 0) << "no green bar";
        y += 3;  // inside the bar, below its edge
        for (int x = 0; x < img.width; ++x)
            if (img.is(x, y, kRed, 2)) {
                left = x;
                break;
            }
        for (int x = img.width - 1; x >= 0; --x)
            if (img.is(x, y, kBlue, 2)) {
                right = x + 1;
                break;
            }
        ASSERT_GT(left, 0);
        ASSERT_GT(right, left);
        double w = right - left;
        auto x_at = [&](double hour) { return left + static_cast<int>(w * hour / 24.0); };
        // The bar fills most of the page's width, and each hour is where it should be.
        EXPECT_GT(w, r.width * 0.6);
        struct Point {
            double hour;
            unsigned color;
        } points[] = {{0.5, kRed},    {4.5, kRed},   {7.5, kGreen}, {10.5, kGreen},
                      {16.5, kGreen}, {19.5, kBlue}, {23.5, kBlue}};
        for (const Point& p : points)
            EXPECT_TRUE(img.is(x_at(p.hour), y, p.color)) << "hour " << p.hour;
        // The proportions: Alarm a quarter, Running a half, Maintenance a quarter.
        int red = 0, green = 0, blue = 0;
        for (int x = left; x < right; ++x) {
            red += img.is(x, y, kRed);
            green += img.is(x, y, kGreen);
            blue += img.is(x, y, kBlue);
        }
        EXPECT_NEAR(red / w, 0.25, 0.03);
        EXPECT_NEAR(green / w, 0.50, 0.04);  // less the white hour ticks
        EXPECT_NEAR(blue / w, 0.25, 0.03);
        // Under the bar, the lamp strips: 1st red before 06:00, 3rd green in the day,
        // 4th blue in the evening, each after a gap below the bar.
        auto strip_has = [&](double hour, unsigned color) {
            int x = x_at(hour), yy = y;
            while (yy < img.height && img.is(x, yy, color, 2))
                ++yy;  // through the bar
            int gap = 0;
            for (; yy < img.height && gap < 80; ++yy, ++gap)
                if (img.is(x, yy, color, 2))
                    return true;
            return false;
        };
        EXPECT_TRUE(strip_has(3.5, kRed));
        EXPECT_TRUE(strip_has(12.5, kGreen));
        EXPECT_TRUE(strip_has(20.5, kBlue));
        // Text is dark on a light page: the heading above the bars.
        EXPECT_TRUE(img.is(2, 2, 0xFFFFFF, 0));
        int dark = 0;
        for (int yy = 0; yy < std::min(y, 60); ++yy)
            for (int x = 0; x < img.width; ++x) {
                const unsigned char* p = img.at(x, yy);
                dark += p[0] < 90 && p[1] < 90 && p[2] < 90;
            }
        EXPECT_GT(dark, 150) << "no dark heading text";
    }
}

// A horizontal bar of one colour in a row: its first pixel, its length, and
// the length of its track (the bar and the grey behind it up to the track's end).
struct Bar {
    int y = -1, left = -1, length = 0, track = 0;
};

// The bars of a colour from row y on, top to bottom: runs of at least minRun
// pixels, one per bar (its middle row).
std::vector<Bar> bars_of(const Image& img, unsigned color, unsigned trackColor, int from, int minRun)
{
    std::vector<Bar> bars;
    int first = -1;
    auto measure = [&](int y) {
        Bar b;
        b.y = y;
        int x = 0;
        while (x < img.width && !img.is(x, y, color, 6))
            ++x;
        b.left = x;
        while (x < img.width && img.is(x, y, color, 6))
            ++x;
        b.length = x - b.left;
        int end = x;
        for (int xx = x; xx < img.width; ++xx)
            if (img.is(xx, y, trackColor, 6))
                end = xx + 1;
        // The dark mark at the track's end (the cumulative share of the last bar).
        while (end < img.width && img.at(end, y)[0] < 60)
            ++end;
        b.track = end - b.left;
        return b;
    };
    for (int y = from; y < img.height; ++y) {
        int run = 0, best = 0;
        for (int x = 0; x < img.width; ++x) {
            run = img.is(x, y, color, 6) ? run + 1 : 0;
            best = std::max(best, run);
        }
        if (best >= minRun && first < 0)
            first = y;
        if (best < minRun && first >= 0) {
            bars.push_back(measure((first + y - 1) / 2));
            first = -1;
        }
    }
    return bars;
}

TEST(ReportBrowser, SummaryWorstFirstAndParetoBarLengths)
{
    std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (Debian package chromium); the page is not rendered";
    TempRoot root;
    write_plant(root);
    Result res = report(root, "--from 2024-03-11 --to 2024-03-12 -o page.html");
    ASSERT_EQ(res.status, 0) << res.output;
    constexpr unsigned kAvailability = 0x2A6F3F, kTrack = 0xE6E6E6;
    struct Row {
        const char* legend;
        int width, height;
        const char* png;
        // clang-format off
    } rows[] = {
        {"a desktop window", 1000, 1000, "/report-summary-desktop.png"},
        {"a phone", 390, 1000, "/report-summary-phone.png"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        Image img;
        ASSERT_TRUE(
            render(chromium, root.path("/page.html"), r.width, r.height, std::string(TW_BINARY_DIR) + r.png, img));
        // The summary: a row per machine, worst availability first; each bar
        // as long as the availability (Mill 3 73.2 %, Press line 1 78.2 %,
        // Lathe 2 93.6 %), which is neither the files' order nor the names'.
        std::vector<Bar> av = bars_of(img, kAvailability, kTrack, 0, 10);
        ASSERT_EQ(av.size(), 3u);
        const double share[3] = {0.732, 0.782, 0.936};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_GT(av[i].track, 30);
            EXPECT_NEAR(static_cast<double>(av[i].length) / av[i].track, share[i], 0.03);
            if (i > 0) {
                EXPECT_GT(av[i].y, av[i - 1].y);
            }
        }
        EXPECT_EQ(av[0].left, av[2].left);
        // The plant's Pareto under it: Alarm 6:30 h (36.5 %), then Waiting
        // 5:50 h (32.7 %) and Setup 4:30 h (25.2 %) in yellow, largest first,
        // each as long as its share; the dark mark of the cumulative share
        // (69.2 %) on Waiting's track.
        int below = av.back().y + 10;
        std::vector<Bar> red = bars_of(img, kRed, kTrack, below, r.width / 8);
        ASSERT_GE(red.size(), 1u);
        const Bar& alarm = red[0];
        std::vector<Bar> yellow = bars_of(img, kYellow, kTrack, alarm.y + 3, r.width / 8);
        ASSERT_GE(yellow.size(), 2u);
        const Bar& waiting = yellow[0];
        const Bar& setup = yellow[1];
        EXPECT_GT(setup.y, waiting.y);
        double track = alarm.track;
        EXPECT_GT(track, std::min(r.width * 0.8, 600.0));  // the chart is at most 40 em wide
        EXPECT_NEAR(alarm.length / track, 0.365, 0.015);
        EXPECT_NEAR(waiting.length / track, 0.327, 0.015);
        EXPECT_NEAR(setup.length / track, 0.252, 0.015);
        EXPECT_EQ(waiting.left, alarm.left);
        EXPECT_NEAR(waiting.track, alarm.track, 2);
        int dark = 0;
        for (int x = waiting.left + static_cast<int>(track * 0.692) - 4;
             x <= waiting.left + static_cast<int>(track * 0.692) + 4; ++x)
            dark += img.at(x, waiting.y)[0] < 60;
        EXPECT_GT(dark, 0) << "no cumulative mark at 69.2 %";
    }
}

}  // namespace
