#include "regions.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace platform::vision::detail {
namespace {

cv::Mat grey_of(const Image& image) {
    cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba->data()));
    cv::Mat grey;
    cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
    return grey;
}

Box box_of(const cv::Rect& r, const cv::Size& picture) {
    return {double(r.x) / picture.width, 1.0 - double(r.y + r.height) / picture.height,
            double(r.width) / picture.width, double(r.height) / picture.height};
}

// Rising edges along the middle row of a stroke mask: text crosses it once
// per letter stroke, a bar or an outline only at its ends.
int crossings(const cv::Mat& strokes) {
    const std::uint8_t* row = strokes.ptr(strokes.rows / 2);
    int count = 0;
    for (int x = 1; x < strokes.cols; ++x) count += row[x] && !row[x - 1];
    return count;
}

}  // namespace

std::vector<Box> text_lines(const Image& image) {
    cv::Mat grey = grey_of(image);
    const int longer = std::max(grey.cols, grey.rows);
    // Letter strokes: a strong local contrast at a fine scale.
    cv::Mat gradient, strokes;
    cv::morphologyEx(grey, gradient, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    cv::threshold(gradient, strokes, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    strokes &= gradient >= 48;
    // Letters and words of a line joined along it.
    int reach = std::max(5, int(std::lround(longer * 0.025)));
    cv::Mat joined;
    cv::morphologyEx(strokes, joined, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(reach, 1)));

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(joined, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> lines;
    const int tallest = std::max(8, grey.rows / 8);
    for (const auto& contour : contours) {
        cv::Rect r = cv::boundingRect(contour);
        if (r.height < 5 || r.height > tallest || r.width < 2 * r.height) continue;
        const double area = double(r.area());
        // A line is mostly covered once joined, and about half ink.
        if (cv::countNonZero(joined(r)) < 0.45 * area) continue;
        double ink = cv::countNonZero(strokes(r)) / area;
        if (ink < 0.2 || ink > 0.85) continue;
        if (crossings(strokes(r)) * r.height < r.width) continue;
        lines.push_back(r);
    }
    std::sort(lines.begin(), lines.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    std::vector<Box> out;
    for (const auto& r : lines) out.push_back(box_of(r, grey.size()));
    return out;
}

std::optional<Box> largest_document(const Image& image) {
    cv::Mat grey = grey_of(image);
    const double picture = double(grey.cols) * grey.rows;
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);

    // Two views of the outline: the light region on its darker ground, and
    // the edges, which also hold where the ground is light too.
    std::vector<std::vector<cv::Point>> contours;
    {
        cv::Mat light;
        cv::threshold(blurred, light, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        cv::morphologyEx(light, light, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
        cv::findContours(light, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    }
    {
        cv::Mat edges;
        cv::Canny(blurred, edges, 60, 180);
        cv::dilate(edges, edges, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
        std::vector<std::vector<cv::Point>> more;
        cv::findContours(edges, more, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        contours.insert(contours.end(), more.begin(), more.end());
    }

    std::optional<cv::Rect> best;
    double best_area = 0;
    for (const auto& contour : contours) {
        double area = cv::contourArea(contour);
        if (area < 0.04 * picture) continue;
        std::vector<cv::Point> hull, corners;
        cv::convexHull(contour, hull);
        cv::approxPolyDP(hull, corners, 0.02 * cv::arcLength(hull, true), true);
        if (corners.size() != 4 || !cv::isContourConvex(corners)) continue;
        double quad = cv::contourArea(corners);
        // The shape must fill its four corners, and be less than the frame.
        if (area < 0.85 * quad || quad > 0.97 * picture || quad <= best_area) continue;
        best_area = quad;
        best = cv::boundingRect(corners);
    }
    if (!best) return std::nullopt;
    return box_of(*best & cv::Rect(0, 0, grey.cols, grey.rows), grey.size());
}

}  // namespace platform::vision::detail
