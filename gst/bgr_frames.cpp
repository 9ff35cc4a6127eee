#include "bgr_frames.h"

namespace quarrow {
namespace gst {

BgrFrames::~BgrFrames() {
    release();
}

void BgrFrames::release() {
    if (m_outMapped) {
        gst_video_frame_unmap(&m_outFrame);
        m_outMapped = false;
    }
    if (m_scratch != nullptr) {
        gst_buffer_unref(m_scratch);
        m_scratch = nullptr;
    }
    if (m_converter != nullptr) {
        gst_video_converter_free(m_converter);
        m_converter = nullptr;
    }
}

bool BgrFrames::configure(const GstVideoInfo& in, std::string& error) {
    release();
    if (GST_VIDEO_INFO_FORMAT(&in) == GST_VIDEO_FORMAT_BGR) {
        return true;
    }
    gst_video_info_init(&m_out);
    if (!gst_video_info_set_format(&m_out, GST_VIDEO_FORMAT_BGR, GST_VIDEO_INFO_WIDTH(&in),
                                   GST_VIDEO_INFO_HEIGHT(&in))) {
        error = "cannot hold a BGR copy of frames of this size";
        return false;
    }
    // The frame rate and aspect are the input's so that the converter does nothing but
    // change the pixel format.
    GST_VIDEO_INFO_FPS_N(&m_out) = GST_VIDEO_INFO_FPS_N(&in);
    GST_VIDEO_INFO_FPS_D(&m_out) = GST_VIDEO_INFO_FPS_D(&in);
    GST_VIDEO_INFO_PAR_N(&m_out) = GST_VIDEO_INFO_PAR_N(&in);
    GST_VIDEO_INFO_PAR_D(&m_out) = GST_VIDEO_INFO_PAR_D(&in);
    m_converter = gst_video_converter_new(const_cast<GstVideoInfo*>(&in), &m_out, nullptr);
    if (m_converter == nullptr) {
        error = std::string("cannot convert ") +
                gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&in)) + " frames to BGR";
        return false;
    }
    m_scratch = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&m_out), nullptr);
    if (m_scratch == nullptr ||
        !gst_video_frame_map(&m_outFrame, &m_out, m_scratch, GST_MAP_READWRITE)) {
        error = "cannot allocate a BGR copy of the frames";
        release();
        return false;
    }
    m_outMapped = true;
    return true;
}

cv::Mat BgrFrames::bgr(const GstVideoFrame& frame) {
    const GstVideoFrame* bgrFrame = &frame;
    if (m_converter != nullptr) {
        gst_video_converter_frame(m_converter, &frame, &m_outFrame);
        bgrFrame = &m_outFrame;
    }
    return cv::Mat(GST_VIDEO_FRAME_HEIGHT(bgrFrame), GST_VIDEO_FRAME_WIDTH(bgrFrame), CV_8UC3,
                   GST_VIDEO_FRAME_PLANE_DATA(bgrFrame, 0),
                   static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(bgrFrame, 0)));
}

}  // namespace gst
}  // namespace quarrow
