# CTest starts the most costly tests first; a fresh build has no timing history of its own, so the
# long system tests would start late and finish last. Their seconds on the development machine
# (sanitizer build, loaded): CTest's own history replaces these once a run has recorded one.
set(velora_test_costs
  LowPowerBox.ParkedBikeEntersLowPowerAfterItsQuietPeriod 66
  CmdRemote.TheServerCommandAnswersThenRestartsTheBoxOntoTheNewBroker 45
  LowPowerBox.AlarmTimerWakesTheSleepingBoxAndOnlyLogsWhileTheMainBatteryIsThere 43
  LowPowerBox.SleepCycleOnTheBackupBatterySleepsAndWakesOnAnAlarmEvent 42
  CellularExports.DialSuccessLetsTheRecoveryLadderStartOver 39
  PhoneApp.BrokerAddressChangeRestartsTheBoxOntoTheNewBroker 32
  Demo.CheckPassesOnceTheCloudDecodesTheFirstTidyRecord 26
  LowPowerBox.MainBatteryBackWakesTheSleepingBoxAndUndoesItsSleepSettings 25
  LowPowerBox.RemoteSwitchClosesTheBikeBusAndSlowsReportsAndOpensThemAgain 22
  OtaFollow.CtrlCSaysHowToFollowAndFollowPrintsTheLaterAnswer 21
  CmdRemote.IntervalCommandsChangeTheSettingsOnlyWhenTheyDiffer 20
  MotionAlarms.EveryFallPublishesItsEventWhereverItLands 16
  PowerCut.RandomKillsLeaveEveryFileOldOrNewAndWhole 16
  Demo.CheckNamesTheMilestoneNotReachedWhenTheBrokerIsOutOfReach 15
  PowerCut.EveryFileSystemCallOfAChangeCutInTurn 14
  DfuLink.BootloaderGoesBeforeTheApplicationAndALateLastAnswerStillCounts 13
  OnlineBroker.ARestartWhileTheReattachHoldsTheRadioOffComesStraightBackOnline 11
  Launcher.GivesUpOnAServiceThatKeepsEndingAtOnce 10
  OtaFlash.MotorDisplayAndGd32JobsFlashTheirPartRetryingAFailedRunAndDriveTheKeyLine 10
)
list(LENGTH velora_test_costs velora_n)
math(EXPR velora_last "${velora_n} - 1")
# A name no test has any more is passed over by CTest.
foreach(i RANGE 0 ${velora_last} 2)
  math(EXPR j "${i} + 1")
  list(GET velora_test_costs ${i} velora_name)
  list(GET velora_test_costs ${j} velora_cost)
  set_tests_properties(${velora_name} PROPERTIES COST ${velora_cost})
endforeach()
