// Main window: the controller's state, the kinds of session managers, and the page globals it drives.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { idText, isObject } = common;

  function install(ctx) {
    const { win } = ctx;
    const S = {
      state: null,
      activeSession: null,
      sessionManager: null,
      hostSessionManagers: new Map(),
      initiatorSessionManagers: new Map(),
      initiatorTearDownInFlight: new Set(),
      hostKickInFlight: new Set(),
      sessionLayoutRole: null,
      sessionEnding: false,
      sessionEstablished: false,
      establishedSessionCount: 0,
      initiatorEstablishedCount: 0,
      connectedAsInitiator: false,
      sessionConnectStartedAt: null,
      sessionConnectionTimer: null,
      sessionWatchTimer: null,
      sessionWatchInFlight: false,
      // Signaling delivery: paused for the whole page (idle) and per session
      // while that session's manager is being set up.
      signalingPausedAll: true,
      signalingPausedSessions: new Set(),
      pendingSignalingMessages: new Map(),
      pendingSessionSetupEvents: [],
      pendingConnectId: null,
      pendingSessionId: null,
      connectWaitToken: 0,
      pendingSessionPollTimer: null,
      pendingSessionPollGeneration: 0,
      initiatorConnectInProgress: false,
      initiatorConnectAttempt: null,
      passwordSubmitInFlight: false,
      passwordSubmitAttempt: null,
      lastUsedConnectTargetId: null,
      pendingIncomingId: null,
      acceptedIncomingSessionId: null,
      targetSessionReadyInFlight: null,
      answeredSessionRequestId: null,
      hostViewers: new Map(),
      targetSasPresentedSessions: new Set(),
      hostControlToggleQueues: new Map(),
      initiatorRemoteDesktopSessionId: null,
      initiatorRemoteDesktopOpening: null,
      initiatorRemoteDesktopClosing: null,
      initiatorRemoteDesktopOpenEpoch: 0,
      sessionSasHideTimer: null,
      sessionSasHideInFlight: null,
      sessionSasOwnerId: null,
      sessionSasCaptureMaskTimer: null,
      sessionSasCaptureMaskQueue: Promise.resolve(),
      sessionSasVisible: false,
      sessionStatusShown: null,
      pendingMinimizeAfterSas: false,
      pendingMinimizeAfterRemoteView: null,
      mainWindowPinnedForSas: false,
      mainWindowAlwaysOnTopQueue: Promise.resolve(),
      recentConnectionsCache: [],
      activeRecentRename: null,
      recentRecordedSessionId: null,
      recentRecordInFlight: false,
      recentRecordedWithThumbnail: false,
      wakeWaits: new Map(),
      pendingRecentBackgroundJpeg: null,
      pendingRecentBackgroundWaiters: [],
      recentsNoticeTimer: null,
      recentsOpenGeneration: 0,
      recentsListGeneration: 0,
      probeManagerId: 0,
      permissionPollTimer: null,
      permissionsCache: null,
      permissionsStartupDismissed: false,
      permissionsStartupChecked: false,
      permissionsAllGranted: false,
      pendingHomeNotice: null,
      debugReportSubmissions: new Map(),
      targetLayoutRefreshBound: false,
      settingsSaveInFlight: false,
      updateReminderAfter: 0,
      availableUpdateOffer: null,
      updateCheckInFlight: false,
      appUpdateBusy: false,
      updateCheckTimer: null,
      updateStartTimer: null,
      updateReminderTimer: null,
      updateOfferWatchTimer: null,
      updateListenersBound: null,
      lastFileCopyRequest: null,
      copyFeedbackTimer: null,
    };

    // What kind each manager was made as: "unregistered", "host" or "viewer".
    const managerKinds = new WeakMap();

    function kindOf(manager) {
      return manager ? managerKinds.get(manager) || null : null;
    }

    function isViewerManager(manager) {
      return Boolean(manager) && (kindOf(manager) === "viewer" || manager.role === "initiator");
    }

    function isHostManager(manager) {
      return Boolean(manager) && (kindOf(manager) === "host" || manager.role === "target");
    }

    function isLive(manager) {
      return Boolean(manager) && manager.stopped !== true;
    }

    function managerSessionId(manager) {
      return manager && isObject(manager.session) ? idText(manager.session.id) : null;
    }

    function sessionIdOf(session) {
      return isObject(session) ? idText(session.id) : null;
    }

    function activeSessionId() {
      return sessionIdOf(S.activeSession);
    }

    function i18n() {
      const runtime = win.KavludI18n;
      return runtime && typeof runtime === "object" ? runtime : null;
    }

    function trace() {
      const t = win.KavludConnectionTrace;
      return t && typeof t === "object" ? t : null;
    }

    function metrics() {
      const m = win.KavludSessionMetrics;
      return m && typeof m === "object" ? m : null;
    }

    function remoteWindow() {
      const rw = win.KavludRemoteWindow;
      return rw && typeof rw === "object" ? rw : null;
    }

    function remoteWindowCall(name, ...args) {
      const rw = remoteWindow();
      if (!rw || typeof rw[name] !== "function") return undefined;
      try {
        return rw[name](...args);
      } catch (_) {
        return undefined;
      }
    }

    function remoteWindowActive() {
      return remoteWindowCall("isActive") === true;
    }

    function remoteWindowOpen() {
      return remoteWindowCall("isOpen") === true;
    }

    Object.assign(ctx, { S, managerKinds, kindOf, isViewerManager, isHostManager, isLive, managerSessionId,
      sessionIdOf, activeSessionId, i18n, trace, metrics, remoteWindowCall, remoteWindowActive, remoteWindowOpen });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["state"] = part;
  });
})();
