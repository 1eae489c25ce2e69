// Main window: builds the controller's context, installs its parts in order and wires the events.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { LIMITS, errorText, isObject, normalizeView, present, textOf, unwrapFileTransferMetaPayload,
    viewWithoutPairing } = common;
  const Bridge = Module.kit("bridge");
  const Clock = Module.kit("clock");
  const Views = typeof require === "function" ? require("./views.js") : window.KavludMain.views;

  // The parts in the order they are installed: each one's functions are
  // on the context before the next installs, and all of them before any runs.
  const PART_NAMES = [
    "runtime", "state", "status", "permissions", "layout", "viewers", "watch", "managers", "signaling",
    "pending", "answering", "remote-desktop", "device-card", "recents", "incoming", "updates", "connect", "sas",
    "settings", "session-panel", "transport-events", "file-routing", "startup",
  ];
  const PARTS = PART_NAMES.map((name) => (typeof require === "function" ? require("./" + name + ".js") : window.KavludMain.parts[name]));

  // The context before any part is installed. env: { window, document?,
  // clock?, limits?, requestAnimationFrame? }. The clock supplies now(),
  // setTimeout, clearTimeout, setInterval and clearInterval; the tests give
  // a fake one, the page its window's.
  function baseContext(env) {
    const win = env.window;
    const doc = env.document || win.document;
    const L = Object.assign({}, LIMITS, env.limits || {});
    const clock = env.clock || Clock.of(win);
    // Every failure of a command reaches its caller as an Error with its text.
    const bridge = Bridge.create(win, { clock, timeoutMs: L.COMMAND_TIMEOUT_MS, errorText });
    return Object.assign({ env, win, doc, L, clock, bridge }, Views.create(win, doc));
  }

  function createController(env) {
    const ctx = baseContext(env);
    for (const part of PARTS) part.install(ctx);
    const { win, doc, $, els, S } = ctx;

    const EVENT_HANDLERS = {
      "device-updated": (payload) => {
        let view = normalizeView(payload);
        if (!view) return;
        if (ctx.pairingPending()) view = viewWithoutPairing(view);
        ctx.handleDeviceUpdated(view);
      },
      "signaling-message": (payload, event) => ctx.dispatchSignalingMessage(payload === undefined ? event : payload),
      "signaling-connected": (payload) => {
        const role = isObject(payload) ? payload.role : null;
        const t = ctx.trace();
        let text = "";
        if (t && typeof t.formatRole === "function") {
          try {
            text = t.formatRole(role);
          } catch (_) {
            text = "";
          }
        }
        ctx.traceLog("signaling_ws", "ok", text || textOf(role));
      },
      "session-crypto-ready": (payload) => ctx.handleSessionCryptoReady(payload),
      "p2p-host-ready": ctx.onP2pHostReady,
      "p2p-host-failed": ctx.onP2pHostFailed,
      "relay-host-ready": ctx.onRelayHostReady,
      "relay-host-failed": ctx.onRelayHostFailed,
      "parallel-transport-active": ctx.onParallelTransportActive,
      "parallel-transport-failed": ctx.onParallelTransportFailed,
      "relay-viewer-failed": ctx.onRelayViewerFailed,
      "relay-closed": ctx.onRelayClosed,
      "signaling-error": ctx.onSignalingError,
      "signaling-closed": ctx.onSignalingClosed,
      "relay-capture-stopped": ctx.onRelayCaptureStopped,
      "capture-permission-wait": ctx.onCapturePermissionWait,
      "viewer-frame-ready": ctx.handleViewerFrameReady,
      "parallel-frame-ready": ctx.handleParallelFrameReady,
      "relay-native-frame": ctx.handleRelayNativeFrame,
      "viewer-picture-state": ctx.onViewerPictureState,
      "remote-view-presented": () => ctx.quietly(ctx.resumeMinimizeAfterRemoteView()),
      "remote-view-closing": () => ctx.quietly(ctx.handleRemoteViewClosing()),
      "remote-view-closed": ctx.handleRemoteViewClosed,
      "remote-view-new-tab": () => ctx.quietly(ctx.focusAppWindow()),
      "remote-view-activate-tab": ctx.handleRemoteViewActivateTab,
      "remote-view-close-tab": (payload) => ctx.quietly(ctx.handleRemoteViewCloseTab(payload)),
      "remote-view-input": ctx.handleRemoteViewInput,
      "remote-input-status": ctx.onRemoteInputStatus,
      "session-ended": (payload) => ctx.quietly(ctx.handleSessionEndedEvent({ payload })),
      "relay-background-thumbnail": ctx.noteRecentBackgroundThumbnail,
      "file-transfer-ui-cancel": (payload) => {
        const manager = ctx.liveFileManager(payload);
        if (manager && isObject(payload) && present(payload.id)) ctx.callManager(manager, "cancelFileTransfer", payload.id);
      },
      "file-transfer-ui-send-batch": (payload) => ctx.quietly(ctx.onFileSendBatch(payload)),
      "file-transfer-ui-fs-fetch": (payload) => ctx.quietly(ctx.onFileFetch(payload)),
      "file-transfer-ui-fs-list": (payload) => ctx.quietly(ctx.onFileRemoteQuery(payload, "list", "fs_list_failed")),
      "file-transfer-ui-fs-roots": (payload) => ctx.quietly(ctx.onFileRemoteQuery(payload, "roots", "fs_roots_failed")),
      "file-transfer-ui-local-list": (payload) => ctx.quietly(ctx.onFileLocalQuery(payload, "list")),
      "file-transfer-ui-local-roots": (payload) => ctx.quietly(ctx.onFileLocalQuery(payload, "roots")),
      "file-transfer-ui-local-walk": (payload) => ctx.quietly(ctx.onFileLocalQuery(payload, "walk")),
      "file-transfer-window-closed": ctx.onFileWindowClosed,
      "file-transfer-meta": ctx.withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-ack": ctx.withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-done": ctx.withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-cancel": ctx.withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-chunk": ctx.onFileChunk,
      "file-transfer-native-progress": ctx.withManager("handleNativeFileProgress"),
      "file-transfer-native-error": ctx.withManager("handleNativeFileError"),
    };

    const INCOMING_HANDLERS = {
      "incoming-session": (payload) => ctx.handleIncomingSessionEvent({ payload }),
      "incoming-session-cleared": (payload) => ctx.handleIncomingSessionClearedEvent({ payload }),
      "target-session-ready": (payload) => ctx.quietly(ctx.handleTargetSessionReadyEvent({ payload })),
      "brokered-host-session": (payload) => ctx.handleBrokeredHostSessionEvent({ payload }),
    };

    function registerTable(table) {
      const registrations = [];
      for (const name of Object.keys(table)) {
        const handler = table[name];
        registrations.push(
          ctx.listen(name, (event) => {
            try {
              handler(ctx.payloadOf(event), event);
            } catch (err) {
              ctx.warn("Kavlud event handler failed:", name, errorText(err));
            }
          }).catch(() => {})
        );
      }
      return Promise.all(registrations);
    }

    function registerEventListeners() {
      return registerTable(EVENT_HANDLERS);
    }

    let incomingListenersRegistered = false;
    function registerIncomingListeners() {
      if (incomingListenersRegistered) return Promise.resolve();
      incomingListenersRegistered = true;
      return registerTable(INCOMING_HANDLERS);
    }

    function on(el, event, handler) {
      if (el) el.addEventListener(event, handler);
    }

    function bindPageListeners() {
      const input = els["connect-input"];
      on(input, "input", ctx.handleConnectInput);
      on(input, "keydown", (event) => {
        if (event.key === "Enter" && els["btn-connect"] && !els["btn-connect"].disabled) {
          event.preventDefault();
          els["btn-connect"].click();
        }
      });
      on(els["btn-connect"], "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.initiateConnectToTarget(ctx.connectInputDigits().slice(0, 9)));
      });
      const password = els["password-input"];
      on(password, "input", ctx.updatePasswordConfirm);
      on(password, "keydown", (event) => {
        const confirm = els["btn-confirm-password"];
        if (event.key === "Enter" && confirm && !confirm.disabled) {
          event.preventDefault();
          confirm.click();
        }
      });
      on(els["btn-confirm-password"], "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.submitPassword());
      });
      on($("btn-close-password"), "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.closePasswordPrompt());
      });
      on(els["btn-cancel-connect"], "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.cancelPendingConnect());
      });
      on(els["btn-copy-id"], "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.copyKavludId());
      });
      on(els["btn-rotate-pairing"], "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.rotatePairingCode());
      });
      on(els["btn-recents"], "click", (event) => {
        event.preventDefault();
        event.stopPropagation();
        if (ctx.isRecentsOpen()) ctx.closeRecentsPopover();
        else ctx.quietly(ctx.openRecentsPopover());
      });
      on(els["recents-popover"], "click", (event) => event.stopPropagation());
      ctx.bindRecentsGrid();
      on($("btn-settings"), "click", (event) => {
        event.preventDefault();
        ctx.openSettings();
      });
      on($("btn-close-settings"), "click", (event) => {
        event.preventDefault();
        ctx.closeSettings();
      });
      on($("btn-save-settings"), "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.saveSettings());
      });
      on(els["settings-unattended-enabled"], "change", ctx.updateUnattendedSettingsUi);
      on(els["settings-unattended-password"], "keydown", (event) => {
        if (event.key === "Enter" && !S.settingsSaveInFlight) {
          event.preventDefault();
          ctx.quietly(ctx.saveSettings());
        }
      });
      on(els["btn-accept"], "click", (event) => {
        event.preventDefault();
        ctx.quietly(ctx.acceptIncomingSession());
      });
      on($("btn-decline"), "click", (event) => {
        event.preventDefault();
        ctx.declineIncomingSession();
      });
      ctx.bindPermissionListClicks();
      on(els["btn-permissions-show"], "click", (event) => {
        event.preventDefault();
        const missing = S.permissionsCache ? S.permissionsCache.items.find((item) => !item.granted) : null;
        if (missing) ctx.quietly(ctx.openPermissionSettings(missing.kind));
      });
      on(els["btn-permissions-dismiss"], "click", (event) => {
        event.preventDefault();
        S.permissionsStartupDismissed = true;
        ctx.updatePermissionUiState();
      });
      on(els["btn-end-session"], "click", (event) => ctx.quietly(ctx.handleEndSessionClick(event)));
      on(els["session-status"], "click", (event) => {
        event.preventDefault();
        ctx.toggleSessionDiagnostics();
      });
      doc.addEventListener("keydown", (event) => {
        if (event.key !== "Escape") return;
        if (ctx.isRecentsOpen()) {
          ctx.closeRecentsPopover();
          return;
        }
        if (ctx.isSessionPanelVisible() && els["btn-end-session"]) {
          event.preventDefault();
          els["btn-end-session"].click();
        }
      });
      doc.addEventListener("click", () => {
        if (ctx.isRecentsOpen()) ctx.closeRecentsPopover();
      });
      win.addEventListener("focus", () => {
        if (!ctx.isSessionPanelVisible()) return;
        ctx.quietly(ctx.syncMainWindowAlwaysOnTop());
        ctx.maintainSessionFocus();
      });
      doc.addEventListener("visibilitychange", () => {
        if (!ctx.pageVisible() || !ctx.isSessionPanelVisible()) return;
        ctx.quietly(ctx.syncMainWindowAlwaysOnTop());
        if (ctx.pageFocused()) ctx.maintainSessionFocus();
      });
      const drag = doc.querySelector(".titlebar-drag");
      on(drag, "mousedown", (event) => {
        if (event.button !== 0) return;
        ctx.quietly(ctx.windowOp("startDragging"));
      });
      on(drag, "selectstart", (event) => event.preventDefault());
      win.addEventListener("kavlud-boot", () => {
        ctx.quietly(ctx.applyBootView(win.__KAVLUD_BOOT__));
        ctx.quietly(ctx.runStartupPermissionCheck());
      });
    }

    function start() {
      win.__KAVLUD_AFTER_SERVER_OFFLINE__ = ctx.startNetworkProbe;
      win.__KAVLUD_HANDLE_BOOTSTRAP__ = (raw) => {
        const view = normalizeView(raw);
        if (view) ctx.handleDeviceUpdated(view);
      };
      bindPageListeners();
      // The prompt listeners do not wait for the start-up below.
      ctx.waitForBridge().then(registerIncomingListeners, () => {});
      // A deferred script runs once the page is parsed; only a script run
      // while the page is still loading waits for the rest of it.
      const run = () => ctx.quietly(ctx.main());
      if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", run, { once: true });
      else run();
    }

    Object.assign(ctx, { registerEventListeners });
    return controllerApi(ctx, { start, registerEventListeners, registerIncomingListeners, EVENT_HANDLERS, INCOMING_HANDLERS });
  }

  // What the controller offers its page and the tests: the state, the
  // elements, and the parts' functions by name.
  function controllerApi(ctx, wiring) {
    return {
      S: ctx.S,
      els: ctx.els,
      limits: ctx.L,
      start: wiring.start,
      main: ctx.main,
      // bridge
      getBridge: ctx.getBridge,
      invoke: ctx.invoke,
      invokeTimed: ctx.invokeTimed,
      listen: ctx.listen,
      waitForBridge: ctx.waitForBridge,
      getCurrentWindow: ctx.getCurrentWindow,
      // roles and messages
      localDeviceId: ctx.localDeviceId,
      isLocalInitiatorSession: ctx.isLocalInitiatorSession,
      sessionRoleForLocalDevice: ctx.sessionRoleForLocalDevice,
      resolveSessionRole: ctx.resolveSessionRole,
      renderSessionStatus: ctx.renderSessionStatus,
      setSessionDiagnosticsOpen: ctx.setSessionDiagnosticsOpen,
      toggleSessionDiagnostics: ctx.toggleSessionDiagnostics,
      resolveRemotePeer: ctx.resolveRemotePeer,
      formatUserError: ctx.userError,
      formatPasswordConnectError: ctx.formatPasswordConnectError,
      showConnectNotice: ctx.showConnectNotice,
      clearConnectNotice: ctx.clearConnectNotice,
      queueHomeNotice: ctx.queueHomeNotice,
      flushHomeNotice: ctx.flushHomeNotice,
      showSessionError: ctx.showSessionError,
      traceLog: ctx.traceLog,
      traceResetFromSession: ctx.traceResetFromSession,
      submitSessionDebugReport: ctx.submitSessionDebugReport,
      // permissions
      isMacOsPlatform: ctx.isMacOsPlatform,
      runStartupPermissionCheck: ctx.runStartupPermissionCheck,
      refreshSystemPermissions: ctx.refreshSystemPermissions,
      startPermissionPolling: ctx.startPermissionPolling,
      stopPermissionPolling: ctx.stopPermissionPolling,
      ensureMacosUnattendedPermissionsBeforeSave: ctx.ensureMacosUnattendedPermissionsBeforeSave,
      // layout
      isSessionPanelVisible: ctx.isSessionPanelVisible,
      isSessionUiActive: ctx.isSessionUiActive,
      applyTargetSurfaceLayout: ctx.applyTargetSurfaceLayout,
      clearTargetSurfaceLayout: ctx.clearTargetSurfaceLayout,
      applySessionLayout: ctx.applySessionLayout,
      presentSessionUi: ctx.presentSessionUi,
      maintainSessionFocus: ctx.maintainSessionFocus,
      isInitiatorOutgoingActive: ctx.isInitiatorOutgoingActive,
      updateInitiatorOutgoingLayout: ctx.updateInitiatorOutgoingLayout,
      updateEstablishedLayout: ctx.updateEstablishedLayout,
      updateSessionHostView: ctx.updateSessionHostView,
      shouldUseExternalRemoteWindow: ctx.shouldUseExternalRemoteWindow,
      shouldDeferSessionMinimize: ctx.shouldDeferSessionMinimize,
      minimizeAppWindow: ctx.minimizeAppWindow,
      resumeMinimizeAfterRemoteView: ctx.resumeMinimizeAfterRemoteView,
      // lists
      upsertHostViewer: ctx.upsertHostViewer,
      removeHostViewer: ctx.removeHostViewer,
      clearHostViewers: ctx.clearHostViewers,
      renderHostViewers: ctx.renderHostViewers,
      renderInitiatorSessions: ctx.renderInitiatorSessions,
      toggleHostViewerControl: ctx.toggleHostViewerControl,
      kickHostViewer: ctx.kickHostViewer,
      // watches
      isManagerLinkEstablished: ctx.isManagerLinkEstablished,
      isSessionLinkEstablished: ctx.isSessionLinkEstablished,
      beginSessionConnectionWatch: ctx.beginSessionConnectionWatch,
      finishSessionConnectionWatch: ctx.finishSessionConnectionWatch,
      checkSessionConnectionTimeout: ctx.checkSessionConnectionTimeout,
      noteSessionConnected: ctx.noteSessionConnected,
      noteInitiatorSessionEnded: ctx.noteInitiatorSessionEnded,
      noteSessionDisconnected: ctx.noteSessionDisconnected,
      startActiveSessionWatch: ctx.startActiveSessionWatch,
      stopActiveSessionWatch: ctx.stopActiveSessionWatch,
      watchActiveSessionStatus: ctx.watchActiveSessionStatus,
      // managers and routing
      ensureSessionManager: ctx.ensureSessionManager,
      ensureHostSessionManager: ctx.ensureHostSessionManager,
      ensureInitiatorSessionManager: ctx.ensureInitiatorSessionManager,
      clearHostSessionManagers: ctx.clearHostSessionManagers,
      clearInitiatorSessionManagers: ctx.clearInitiatorSessionManagers,
      kindOf: ctx.kindOf,
      sessionIdsForManager: ctx.sessionIdsForManager,
      resolveManagerForSession: ctx.resolveManagerForSession,
      managerMatchesSessionId: ctx.managerMatchesSessionId,
      resolveManagerForTransportEvent: ctx.resolveManagerForTransportEvent,
      resolveFileTransferManager: ctx.resolveFileTransferManager,
      pauseSignalingDrain: ctx.pauseSignalingDrain,
      drainSignalingBuffer: ctx.drainSignalingBuffer,
      discardSignalingForSession: ctx.discardSignalingForSession,
      bufferedSignalingCount: ctx.bufferedSignalingCount,
      dispatchSignalingMessage: ctx.dispatchSignalingMessage,
      isBrokeredHostTransportEvent: ctx.isBrokeredHostTransportEvent,
      mirrorSupersededHostTransport: ctx.mirrorSupersededHostTransport,
      handleManagerRelayClosed: ctx.handleManagerRelayClosed,
      // connect
      startPendingSessionPoll: ctx.startPendingSessionPoll,
      stopPendingSessionPoll: ctx.stopPendingSessionPoll,
      completeInitiatorConnect: ctx.completeInitiatorConnect,
      isConnectBusyError: ctx.isConnectBusyError,
      renderIncomingPairingCode: ctx.renderIncomingPairingCode,
      resetIncomingSessionState: ctx.resetIncomingSessionState,
      shouldIgnoreIncomingOverlay: ctx.shouldIgnoreIncomingOverlay,
      isPendingIncomingPrompt: ctx.isPendingIncomingPrompt,
      answerSessionRequest: ctx.answerSessionRequest,
      // remote desktop
      openInitiatorRemoteDesktop: ctx.openInitiatorRemoteDesktop,
      ensureRemoteViewClosed: ctx.ensureRemoteViewClosed,
      closeInitiatorRemoteDesktop: ctx.closeInitiatorRemoteDesktop,
      resetInlineRemotePanel: ctx.resetInlineRemotePanel,
      hideRemoteView: ctx.hideRemoteView,
      // device card
      renderState: ctx.renderState,
      handleDeviceUpdated: ctx.handleDeviceUpdated,
      markConnectionOnline: ctx.markConnectionOnline,
      markConnectionOffline: ctx.markConnectionOffline,
      startNetworkProbe: ctx.startNetworkProbe,
      stopNetworkProbe: ctx.stopNetworkProbe,
      applyBootView: ctx.applyBootView,
      getKavludIdDigits: ctx.getKavludIdDigits,
      renderPairingCode: ctx.renderPairingCode,
      clearPairingState: ctx.clearPairingState,
      rotatePairingCode: ctx.rotatePairingCode,
      copyKavludId: ctx.copyKavludId,
      rememberLastConnectTargetId: ctx.rememberLastConnectTargetId,
      restoreLastConnectTargetInput: ctx.restoreLastConnectTargetInput,
      clearConnectTargetInput: ctx.clearConnectTargetInput,
      wireInputClear: ctx.wireInputClear,
      updateConnectButton: ctx.updateConnectButton,
      // recents
      openRecentsPopover: ctx.openRecentsPopover,
      closeRecentsPopover: ctx.closeRecentsPopover,
      isRecentsOpen: ctx.isRecentsOpen,
      refreshRecentConnections: ctx.refreshRecentConnections,
      renderRecentConnections: ctx.renderRecentConnections,
      attachRecentConnectionStatuses: ctx.attachRecentConnectionStatuses,
      removeRecentConnection: ctx.removeRecentConnection,
      beginRenameRecentConnection: ctx.beginRenameRecentConnection,
      wakeRecentConnection: ctx.wakeRecentConnection,
      applyRecentConnectionTarget: ctx.applyRecentConnectionTarget,
      rememberRecentSuccessfulConnection: ctx.rememberRecentSuccessfulConnection,
      noteRecentBackgroundThumbnail: ctx.noteRecentBackgroundThumbnail,
      clearPendingRecentBackground: ctx.clearPendingRecentBackground,
      waitForRecentBackgroundThumbnail: ctx.waitForRecentBackgroundThumbnail,
      // incoming
      handleIncomingSessionEvent: ctx.handleIncomingSessionEvent,
      acceptIncomingSession: ctx.acceptIncomingSession,
      declineIncomingSession: ctx.declineIncomingSession,
      handleIncomingSessionClearedEvent: ctx.handleIncomingSessionClearedEvent,
      handleTargetSessionReadyEvent: ctx.handleTargetSessionReadyEvent,
      handleBrokeredHostSessionEvent: ctx.handleBrokeredHostSessionEvent,
      // updates
      startAppUpdateChecks: ctx.startAppUpdateChecks,
      stopAppUpdateChecks: ctx.stopAppUpdateChecks,
      checkForAppUpdate: ctx.checkForAppUpdate,
      setFooterUpdateHint: ctx.setFooterUpdateHint,
      maybeShowUpdateOffer: ctx.maybeShowUpdateOffer,
      canPresentUpdateOffer: ctx.canPresentUpdateOffer,
      closeUpdateOffer: ctx.closeUpdateOffer,
      postponeUpdateReminder: ctx.postponeUpdateReminder,
      updateReminderIsDue: ctx.updateReminderIsDue,
      installAppUpdate: ctx.installAppUpdate,
      // outgoing
      initiateConnectToTarget: ctx.initiateConnectToTarget,
      waitForTargetReady: ctx.waitForTargetReady,
      openPasswordOverlay: ctx.openPasswordOverlay,
      closePasswordOverlay: ctx.closePasswordOverlay,
      showPasswordError: ctx.showPasswordError,
      clearPasswordError: ctx.clearPasswordError,
      openConnectingOverlay: ctx.openConnectingOverlay,
      closeConnectingOverlay: ctx.closeConnectingOverlay,
      hideConnectingOverlay: ctx.hideConnectingOverlay,
      closeAllConnectOverlays: ctx.closeAllConnectOverlays,
      cancelPendingConnect: ctx.cancelPendingConnect,
      resetPendingConnect: ctx.resetPendingConnect,
      submitPassword: ctx.submitPassword,
      remoteWindowHasLiveSessions: ctx.remoteWindowHasLiveSessions,
      hasInitiatorConnectionToTarget: ctx.hasInitiatorConnectionToTarget,
      // verification code
      shouldShowSessionSas: ctx.shouldShowSessionSas,
      sessionSkipsSasOnHost: ctx.sessionSkipsSasOnHost,
      showSessionSasForSession: ctx.showSessionSasForSession,
      hideSessionSas: ctx.hideSessionSas,
      expireSessionSas: ctx.expireSessionSas,
      showInitiatorSasOverlay: ctx.showInitiatorSasOverlay,
      dismissInitiatorSasOverlay: ctx.dismissInitiatorSasOverlay,
      syncSessionSasCaptureMask: ctx.syncSessionSasCaptureMask,
      setMainWindowAlwaysOnTop: ctx.setMainWindowAlwaysOnTop,
      syncMainWindowAlwaysOnTop: ctx.syncMainWindowAlwaysOnTop,
      raiseMainWindowForIncoming: ctx.raiseMainWindowForIncoming,
      setIncomingOverlayVisible: ctx.setIncomingOverlayVisible,
      handleSessionCryptoReady: ctx.handleSessionCryptoReady,
      // settings
      isSettingsOpen: ctx.isSettingsOpen,
      openSettings: ctx.openSettings,
      closeSettings: ctx.closeSettings,
      saveSettings: ctx.saveSettings,
      resetUnattendedSettingsUi: ctx.resetUnattendedSettingsUi,
      updateUnattendedSettingsUi: ctx.updateUnattendedSettingsUi,
      // teardown
      showSession: ctx.showSession,
      teardownSessionUi: ctx.teardownSessionUi,
      cleanupActiveSessionBackend: ctx.cleanupActiveSessionBackend,
      tearDownInitiatorSession: ctx.tearDownInitiatorSession,
      tearDownSession: ctx.tearDownSession,
      handleEndSessionClick: ctx.handleEndSessionClick,
      handleSessionEndedEvent: ctx.handleSessionEndedEvent,
      // events
      registerEventListeners: wiring.registerEventListeners,
      registerIncomingListeners: wiring.registerIncomingListeners,
      configureLinuxRelayVideoDecoder: ctx.configureLinuxRelayVideoDecoder,
      EVENT_HANDLERS: wiring.EVENT_HANDLERS,
      INCOMING_HANDLERS: wiring.INCOMING_HANDLERS,
    };
  }

  const exported = {
    LIMITS: common.LIMITS,
    BRIDGE_GLOBAL: common.BRIDGE_GLOBAL,
    COPY_ID_LABEL: common.COPY_ID_LABEL,
    PAIRING_EMPTY: common.PAIRING_EMPTY,
    SIGNALING_BUFFER_PER_SESSION: common.SIGNALING_BUFFER_PER_SESSION,
    SIGNALING_BUFFER_SESSIONS: common.SIGNALING_BUFFER_SESSIONS,
    SETUP_EVENTS_MAX: common.SETUP_EVENTS_MAX,
    normalizeView: common.normalizeView,
    viewHasDevice: common.viewHasDevice,
    viewWithoutPairing: common.viewWithoutPairing,
    translateStatus: common.translateStatus,
    formatComputerLabel: common.formatComputerLabel,
    formatUserError: common.formatUserError,
    isUserSentence: common.isUserSentence,
    terminalConnectNoticeMessage: common.terminalConnectNoticeMessage,
    terminalSessionNoticeMessage: common.terminalSessionNoticeMessage,
    isInitiatorSessionReady: common.isInitiatorSessionReady,
    sessionReadyToJoin: common.sessionReadyToJoin,
    autoJoinRetryDelay: common.autoJoinRetryDelay,
    isMobileHostPeer: common.isMobileHostPeer,
    isBrowserHostPeer: common.isBrowserHostPeer,
    formatKavludId: common.formatKavludId,
    formatPairingCode: common.formatPairingCode,
    formatConnectTargetInput: common.formatConnectTargetInput,
    formatSessionSas: common.formatSessionSas,
    oneLine: common.oneLine,
    normalizeSignalingEvent: common.normalizeSignalingEvent,
    eventSessionId: common.eventSessionId,
    sessionIdsOfSession: common.sessionIdsOfSession,
    unwrapFileTransferMetaPayload: common.unwrapFileTransferMetaPayload,
    relayVideoPayloadBytes: common.relayVideoPayloadBytes,
    parseFileTransferChunkEvent: common.parseFileTransferChunkEvent,
    signalingSocketWasReplaced: common.signalingSocketWasReplaced,
    viewerCanControl: common.viewerCanControl,
    normalizePermissionsOverview: common.normalizePermissionsOverview,
    updateReminderDueAt: common.updateReminderDueAt,
    updateDownloadPercent: common.updateDownloadPercent,
    createController,
    // For the tests of the composition.
    PART_NAMES,
    baseContext,
  };

  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    createController({ window: win, document: win.document }).start();
  });
})();
