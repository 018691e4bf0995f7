#pragma once
// Fixtures for the photo staging tests: a store with two photo jobs and the
// staging tables, member records, and raw SQL on the store's connection.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_store/job.hpp"
#include "ov_store/photo.hpp"
#include "test_support.hpp"

namespace ov_store::testing {

using nlohmann::json;

// A 64-digit bundle digest made of one repeated hexadecimal digit.
inline std::string digest(char c) { return std::string(64, c); }

// A member record as photo analysis writes it; only the members the store
// reads matter here.
inline json photo_record(std::optional<double> capture, const std::string& bundle = "", int media_type = 1) {
    json m = json::object();
    if (capture) m["creationTime"] = *capture;
    m["mediaType"] = media_type;
    m["signals"] = {{"featurePrint", {{"provider", "vision"}, {"value", {{"revision", 1}}}}}};
    if (!bundle.empty()) {
        m["bundleDigest"] = bundle;
        m["bundleComplete"] = true;
    }
    return m;
}

// Runs SQL on the store's own connection; fails the test on an error.
inline void sql_exec(const Store& s, const std::string& text) {
    char* err = nullptr;
    const int rc = sqlite3_exec(StoreAccess::db(s), text.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << text;
}

// Every row of a query as text, columns joined by '|', rows by '\n'; NULL as "~".
inline std::string sql_rows(const Store& s, const std::string& text) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(StoreAccess::db(s), text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::string("error: ") + sqlite3_errmsg(StoreAccess::db(s));
    }
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (c) out.push_back('|');
            const auto* p = sqlite3_column_text(st, c);
            out += p ? reinterpret_cast<const char*>(p) : "~";
        }
        out.push_back('\n');
    }
    sqlite3_finalize(st);
    return out;
}

inline std::string sql_value(const Store& s, const std::string& text) {
    std::string rows = sql_rows(s, text);
    if (!rows.empty() && rows.back() == '\n') rows.pop_back();
    return rows;
}

// The whole staging state and every finding, for before/after comparisons.
inline std::string staging_snapshot(const Store& s) {
    return sql_rows(s, "SELECT * FROM photo_members ORDER BY job,asset") + "#" +
           sql_rows(s, "SELECT * FROM photo_nodes ORDER BY job,asset") + "#" +
           sql_rows(s, "SELECT * FROM photo_candidates ORDER BY job,bucket,asset") + "#" +
           sql_rows(s, "SELECT * FROM photo_progress ORDER BY job,key") + "#" +
           sql_rows(s, "SELECT * FROM photo_utility ORDER BY job,asset") + "#" +
           sql_rows(s, "SELECT job_id,id,data FROM findings ORDER BY job_id,id");
}

inline void add_finding(const Store& s, const std::string& job, const std::string& id, const json& data) {
    std::string text = data.dump();
    std::string escaped;
    for (char c : text) {
        escaped.push_back(c);
        if (c == '\'') escaped.push_back('\'');
    }
    sql_exec(s, "INSERT INTO findings(job_id,id,data) VALUES('" + job + "','" + id + "','" + escaped + "')");
}

inline json provisional(const std::vector<std::string>& assets) {
    return {{"partialCoverage", true}, {"assetIds", assets}};
}

inline bool has_finding(const Store& s, const std::string& job, const std::string& id) {
    return sql_value(s, "SELECT COUNT(*) FROM findings WHERE job_id='" + job + "' AND id='" + id + "'") == "1";
}

// "~" when the counter row is missing.
inline std::string counter(const Store& s, const std::string& job, const std::string& key) {
    const std::string v =
        sql_value(s, "SELECT count FROM photo_progress WHERE job='" + job + "' AND key='" + key + "'");
    return v.empty() ? "~" : v;
}

// Makes the next statement of a kind on a table fail, to test what a failure
// halfway through an operation leaves behind.
inline void fail_on(const Store& s, const std::string& event, const std::string& table) {
    sql_exec(s, "CREATE TEMP TRIGGER injected_failure BEFORE " + event + " ON " + table +
                    " BEGIN SELECT RAISE(ABORT,'injected failure'); END;");
}

class PhotoStore : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* id : {"p1", "p2"}) ASSERT_TRUE(store.create_job(id, "photos").has_value());
        ASSERT_TRUE(store.initialize_photo_staging().has_value());
    }

    void put(const std::string& job, const std::string& asset, const json& record, bool quality = false,
             bool similarity = true, const json& review = json::object()) {
        auto r = store.put_photo_member(job, asset, record, review, similarity, quality);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    Store store = memory_store();
};

}  // namespace ov_store::testing
