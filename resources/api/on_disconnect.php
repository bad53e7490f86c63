<?php
// Generated from this template by the gateway: the filter list's blocks
// replace the marker below. Edits made here by hand are lost at the next
// rebuild of the filters.
require_once CV_API_PATH . 'cv_api.php';
if (cv_event_begin('on_disconnect')) {
    try {
{CODE}
    } catch (CvStop $e) {
        // stop_event() / stop_all(): the remaining filters of this event are skipped
    } catch (\Throwable $e) {
        cv_filter_error($e);
    }
}
