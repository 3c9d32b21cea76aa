#pragma once
// Switches the process to a locale whose decimal point is a comma, built on the spot with
// localedef into a temporary folder (machines rarely have one installed). Restores the
// "C" locale when it goes out of scope.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class CommaLocale
{
  public:
    CommaLocale()
    {
        char pattern[] = "/tmp/qzlocale.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        m_dir = pattern;
        std::string def = m_dir + "/comma.def";
        if (FILE* f = std::fopen(def.c_str(), "w")) {
            std::fputs("LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                       "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
                       "END LC_NUMERIC\n",
                       f);
            std::fclose(f);
        }
        std::string command =
            "localedef -c -i " + def + " -f ANSI_X3.4-1968 " + m_dir + "/qzcomma >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1)
            return;
        setenv("LOCPATH", m_dir.c_str(), 1);
        m_active = std::setlocale(LC_ALL, "qzcomma") != nullptr;
    }
    ~CommaLocale()
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // True when the process now prints 1.5 as "1,5".
    bool Active() const { return m_active; }

  private:
    std::string m_dir;
    bool m_active = false;
};
